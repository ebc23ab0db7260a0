#include <kivo/testing/CountingAllocator.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Defined beside allocationCount() so that every binary that reads the
// count also gets these replacements.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kivo::testing {

long allocationCount() { return allocations.load(std::memory_order_relaxed); }

bool allocationsAreCounted() {
  const long before = allocationCount();
  // A direct call, which the compiler may not leave out as it may a
  // new-expression.
  ::operator delete(::operator new(1));
  return allocationCount() > before;
}

}  // namespace kivo::testing
