#pragma once

// The allocations of the whole test process through the global operator new,
// counted from its start. Linking kivo-alloc-count replaces operator new and
// delete; the count is safe to read from any thread.
namespace kivo::testing {

long allocationCount();

/// True when this binary's operator new is the counting one: a probe
/// allocation raises the count.
bool allocationsAreCounted();

}  // namespace kivo::testing
