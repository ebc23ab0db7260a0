#pragma once

#include <atomic>

namespace kivo::host::test {

/// accept4 is replaced for the whole test program (FakeAccept.cpp): it
/// counts the calls and, while acceptFails is set, fails as it does when
/// the process has no descriptor left. Every other call goes to the real
/// one, so the servers under test accept as usual.
extern std::atomic<bool> acceptFails;
extern std::atomic<long> acceptCalls;

}  // namespace kivo::host::test
