#include "engine/NativeLibraries.h"

#include <Pt/System/Library.h>
#include <Pt/System/Path.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kivo::vm::native {

namespace {

using Cleanup = void (*)();

// One cleanup entry point, whatever path texts loaded its library.
struct Cleaner {
  Cleanup entry = nullptr;
  bool armed = false;
  std::vector<const void*> users;  // the machines that bound it since it was armed
};

struct Library {
  std::unique_ptr<Pt::System::Library> library;
  Cleaner* cleaner = nullptr;  // null: the library has no cleanup entry point
};

struct Bound {
  void* address = nullptr;
  Cleaner* cleaner = nullptr;
};

struct Registry {
  std::mutex mutex;
  // Libraries stay loaded until the process ends: nothing erases from here.
  std::map<std::string, Library> libraries;  // guarded by mutex
  std::map<Cleanup, Cleaner> cleaners;       // guarded by mutex; never erased
  std::vector<Cleaner*> armed;               // guarded by mutex; in the order they were armed
  // Keyed by library and symbol apart: joined into one text, "a" + "bc" and
  // "ab" + "c" would meet.
  std::map<std::pair<std::string, std::string>, Bound> symbols;  // guarded by mutex
};

Registry& registry() {
  // Never destroyed: libraries must not unload under code still running at exit.
  static Registry* instance = new Registry;
  return *instance;
}

// Counts user as a machine that bound the cleaner's library, arming it.
// Holds the registry's mutex.
void bind(Registry& r, Cleaner* cleaner, const void* user) {
  if (cleaner == nullptr) return;
  if (!cleaner->armed) {
    cleaner->armed = true;
    r.armed.push_back(cleaner);
  }
  if (std::find(cleaner->users.begin(), cleaner->users.end(), user) == cleaner->users.end())
    cleaner->users.push_back(user);
}

void drop(std::vector<const void*>& users, const void* user) {
  users.erase(std::remove(users.begin(), users.end(), user), users.end());
}

}  // namespace

void* resolveSymbol(const std::string& library, const std::string& symbol, const void* user) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto key = std::make_pair(library, symbol);
  if (auto cached = r.symbols.find(key); cached != r.symbols.end()) {
    // Another machine may have put it there: this one binds the library too.
    bind(r, cached->second.cleaner, user);
    return cached->second.address;
  }

  auto found = r.libraries.find(library);
  if (found == r.libraries.end()) {
    Library entry;
    entry.library = std::make_unique<Pt::System::Library>(Pt::System::Path(library));
    if (void* cleanup = entry.library->resolve("KivoRuntime_cleanup")) {
      const auto address = reinterpret_cast<Cleanup>(cleanup);
      Cleaner& cleaner = r.cleaners[address];
      cleaner.entry = address;
      entry.cleaner = &cleaner;
    }
    found = r.libraries.emplace(library, std::move(entry)).first;
  }
  Cleaner* cleaner = found->second.cleaner;
  bind(r, cleaner, user);
  void* address = found->second.library->resolve(symbol);
  if (address == nullptr) throw std::runtime_error("symbol not found");
  r.symbols.emplace(std::move(key), Bound{address, cleaner});
  return address;
}

void endUser(const void* user) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<Cleanup> pending;
  auto kept = r.armed.begin();
  for (Cleaner* cleaner : r.armed) {
    drop(cleaner->users, user);
    if (cleaner->users.empty()) {
      cleaner->armed = false;
      pending.push_back(cleaner->entry);
    } else {
      *kept++ = cleaner;
    }
  }
  r.armed.erase(kept, r.armed.end());
  // Disarmed first: each runs at most once, even when one throws. Under the
  // mutex: a bind elsewhere waits until the library has cleaned up, and
  // then arms it again.
  for (Cleanup cleanup : pending) cleanup();
}

void moveUser(const void* from, const void* to) {
  if (from == to) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Cleaner* cleaner : r.armed) {
    auto& users = cleaner->users;
    if (std::find(users.begin(), users.end(), from) == users.end()) continue;
    drop(users, from);
    if (std::find(users.begin(), users.end(), to) == users.end()) users.push_back(to);
  }
}

void forgetUser(const void* user) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Cleaner* cleaner : r.armed) drop(cleaner->users, user);
}

}  // namespace kivo::vm::native
