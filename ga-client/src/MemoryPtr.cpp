#include <kivo/ga/client/MemoryPtr.h>

namespace kivo::ga::client {

MemoryPtr::MemoryPtr(KivoGaClientTag* client, const KivoGaVariableTag* variable)
    : memorySection_(KivoGaClient_memoryBase(client, variable)),
      offset_(KivoGaClient_variableOffset(client, variable)),
      size_(KivoGaVariable_size(variable)) {}

MemoryPtr::~MemoryPtr() = default;

}  // namespace kivo::ga::client
