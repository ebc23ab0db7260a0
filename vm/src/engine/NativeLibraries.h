#pragma once

#include <string>

namespace kivo::vm::native {

// The process-wide registry of the libraries compiled code binds at run
// time: each library, loaded on first use and never unloaded; a cache of
// resolved symbols; and for each "KivoRuntime_cleanup" entry point the
// machines that bound its library since it last ran. One process-wide mutex
// serialises all of it, so programs on several threads may resolve at once.
//
// A machine is named by its context (any stable address, the "user"). A
// cleanup is armed when a machine binds its library (a resolve of any of
// its symbols, from the cache too) and runs when the last machine that
// bound it ends, not before: with several programs in one process, one
// that ends (an application change removes it) leaves the libraries of the
// others alone. A library bound again after its cleanup ran is armed again;
// it was not loaded again, so its cleanup must leave it able to start over
// on its next call (a library that sets itself up on first use does). Several path texts that load the same file share one cleanup.

/// The address of symbol in the library at that path (as given, loaded and
/// registered on first use), counting user as a machine that bound the
/// library. std::runtime_error "symbol not found" for a missing symbol
/// (user still counts: the library is bound), the library layer's
/// exception when it cannot load.
void* resolveSymbol(const std::string& library, const std::string& symbol, const void* user);

/// user ends: it no longer counts for any library, and each armed cleanup
/// that no other machine bound runs once, in the order they were armed, and
/// is disarmed; an entry point that throws ends the run, the ones after it
/// are disarmed without running, and its exception passes out. A null user
/// runs only the cleanups nobody holds (their machines went without
/// ending). The caller holds the global lock; the registry's mutex is held
/// too, so no bind on another thread reaches a library while it cleans up.
void endUser(const void* user);

/// from no longer counts; every library it bound counts to instead (a
/// machine that replaces its context). Nothing runs.
void moveUser(const void* from, const void* to);

/// user no longer counts, and nothing runs: it goes without ending. A
/// cleanup it alone held stays armed and runs at the next end of any
/// machine.
void forgetUser(const void* user);

}  // namespace kivo::vm::native
