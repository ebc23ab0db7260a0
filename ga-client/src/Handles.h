#pragma once

#include <kivo/ga/client/KivoGaClient.h>

#include <vector>

namespace kivo::vm {
class Variable;
}

// The C handles are the C++ objects themselves; these casts are the only
// place that knows it.
struct KivoGaMemInfoList_t {
  std::vector<KivoGaMemInfo_t*> entries;  // owned
};

namespace kivo::ga::client {

class ClientImpl;

inline ClientImpl* toClient(KivoGaClientTag* tag) { return reinterpret_cast<ClientImpl*>(tag); }
inline KivoGaClientTag* toTag(ClientImpl* client) { return reinterpret_cast<KivoGaClientTag*>(client); }
inline const vm::Variable* toVariable(const KivoGaVariableTag* tag) {
  return reinterpret_cast<const vm::Variable*>(tag);
}
inline const KivoGaVariableTag* toTag(const vm::Variable* variable) {
  return reinterpret_cast<const KivoGaVariableTag*>(variable);
}

}  // namespace kivo::ga::client
