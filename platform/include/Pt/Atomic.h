#pragma once

#include <atomic>

namespace Pt {

/// Reads an atomic value with acquire ordering: sees every write that the
/// writing thread made before its matching atomicSet.
template <class T>
T atomicGet(const std::atomic<T>& value) {
  return value.load(std::memory_order_acquire);
}

/// Writes an atomic value with release ordering.
template <class T>
void atomicSet(std::atomic<T>& value, T v) {
  value.store(v, std::memory_order_release);
}

}  // namespace Pt
