#include "engine/NativeLibraries.h"

#include <Pt/System/Library.h>
#include <Pt/System/Path.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kivo::vm::native {

namespace {

using Cleanup = void (*)();

struct Registry {
  std::mutex mutex;
  // Libraries stay loaded until the process ends: nothing erases from here.
  std::map<std::string, std::unique_ptr<Pt::System::Library>> libraries;  // guarded by mutex
  std::vector<Cleanup> cleanups;                                          // guarded by mutex
  // Keyed by library and symbol apart: joined into one text, "a" + "bc" and
  // "ab" + "c" would meet.
  std::map<std::pair<std::string, std::string>, void*> symbols;  // guarded by mutex
};

Registry& registry() {
  // Never destroyed: libraries must not unload under code still running at exit.
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void* resolveSymbol(const std::string& library, const std::string& symbol) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto key = std::make_pair(library, symbol);
  if (auto cached = r.symbols.find(key); cached != r.symbols.end()) return cached->second;

  auto found = r.libraries.find(library);
  if (found == r.libraries.end()) {
    auto loaded = std::make_unique<Pt::System::Library>(Pt::System::Path(library));
    if (void* cleanup = loaded->resolve("KivoRuntime_cleanup"))
      r.cleanups.push_back(reinterpret_cast<Cleanup>(cleanup));
    found = r.libraries.emplace(library, std::move(loaded)).first;
  }
  void* address = found->second->resolve(symbol);
  if (address == nullptr) throw std::runtime_error("symbol not found");
  r.symbols.emplace(std::move(key), address);
  return address;
}

void runCleanups() {
  Registry& r = registry();
  std::vector<Cleanup> pending;
  {
    // Taken out first: a cleanup runs outside the registry's mutex and at
    // most once, even when it throws.
    std::lock_guard<std::mutex> lock(r.mutex);
    pending.swap(r.cleanups);
  }
  for (Cleanup cleanup : pending) cleanup();
}

}  // namespace kivo::vm::native
