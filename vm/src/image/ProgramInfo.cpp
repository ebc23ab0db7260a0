#include <kivo/vm/ProgramInfo.h>

namespace kivo::vm {

ProgramInfo::~ProgramInfo() = default;

}  // namespace kivo::vm
