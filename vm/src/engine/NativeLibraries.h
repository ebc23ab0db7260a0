#pragma once

#include <string>

namespace kivo::vm::native {

// The process-wide registry of the libraries compiled code binds at run
// time: each library, loaded on first use and never unloaded; the
// "KivoRuntime_cleanup" entry points of the registered libraries in
// registration order; and a cache of resolved symbols. One process-wide
// mutex serialises all three, so programs on several threads may resolve at
// once.

/// The address of symbol in the library at that path (as given, loaded and
/// registered on first use). std::runtime_error "symbol not found" for a
/// missing symbol, the library layer's exception when it cannot load.
void* resolveSymbol(const std::string& library, const std::string& symbol);

/// Calls each pending cleanup entry point once, in registration order, and
/// empties the list; an entry point that throws ends the run, skips the
/// rest and its exception passes out. The caller holds the global lock.
void runCleanups();

}  // namespace kivo::vm::native
