// A library that compiled code binds at run time (Context::resolveSymbol).
// Built three times: with a counting cleanup entry point, with one that
// throws (KIVO_HELPER_THROWING), and without one (KIVO_HELPER_NO_CLEANUP).
#include <kivo/native/Compiled.h>

#include <atomic>
#include <stdexcept>

namespace {

std::atomic<int>& cleanups() {
  static std::atomic<int> count{0};
  return count;
}

using Probe = void (*)();
std::atomic<Probe>& probe() {
  static std::atomic<Probe> callback{nullptr};
  return callback;
}

}  // namespace

KIVO_EXPORT int helperAdd(int a, int b) { return a + b; }

/// How often this library's cleanup entry point has run.
KIVO_EXPORT int helperCleanups() { return cleanups().load(); }

/// A function the cleanup entry point calls, for tests of the circumstances
/// it runs in; null for none.
KIVO_EXPORT void helperSetProbe(Probe callback) { probe().store(callback); }

#ifndef KIVO_HELPER_NO_CLEANUP
KIVO_EXPORT void KivoRuntime_cleanup() {
  cleanups().fetch_add(1);
  if (Probe callback = probe().load()) callback();
#ifdef KIVO_HELPER_THROWING
  throw std::runtime_error("helper cleanup failed");
#endif
}
#endif
