#include <kivo/ga/client/SymbolManager.h>

#include <kivo/ga/client/Symbol.h>

#include <kivo/vm/VariablePath.h>

#include <exception>

namespace kivo::ga::client {

SymbolManager::SymbolManager() = default;

SymbolManager::~SymbolManager() { dettach(); }

void SymbolManager::attach(KivoGaClientTag* client) {
  dettach();
  client_ = client;
}

void SymbolManager::dettach() {
  symbols_.clear();
  client_ = nullptr;
}

const Symbol* SymbolManager::first() const {
  if (client_ == nullptr) return nullptr;
  const KivoGaVariableTag* variable = KivoGaClient_variable(client_, 0);
  if (variable == nullptr) return nullptr;
  symbols_.push_back(std::make_unique<Symbol>(client_, nullptr, variable, MemoryPtr(client_, variable),
                                              std::vector<std::int32_t>{}));
  return symbols_.back().get();
}

const Symbol* SymbolManager::find(const std::string& path) const {
  try {
    const std::vector<std::string> components = vm::VariablePath::parsePath(path);
    if (components.empty()) return nullptr;
    for (const Symbol* symbol = first(); symbol != nullptr; symbol = symbol->next()) {
      if (const Symbol* found = symbol->find(components, 0)) return found;
    }
  } catch (const std::exception&) {
    // Malformed paths and failed lookups are both "not found".
  }
  return nullptr;
}

}  // namespace kivo::ga::client
