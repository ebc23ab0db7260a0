// Counts every allocation of the test process so that the per-sample path
// can be shown to allocate nothing.
#include <kivo/trans/TransferFunc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(TransferFuncAllocationTest, SamplesAllocateNothing) {
  const long probeBefore = allocations.load();
  auto probe = std::make_unique<double>(1.0);
  ASSERT_GT(allocations.load(), probeBefore) << "the counting allocator is not in use";

  const std::vector<double> num{1.0, 0.3, 0.03, 0.001};
  for (std::size_t denCount = 1; denCount <= 4; ++denCount) {
    SCOPED_TRACE(denCount);
    const std::vector<double> den{1.0, 0.5, 0.25, 0.125};
    kivo::trans::TransferFunc f(num.data(), num.size(), den.data(), denCount);
    f.restart(100.0);
    const long before = allocations.load();
    double sum = 0.0;
    for (int k = 0; k < 1000; ++k) sum += f.y(k % 7) + f(1.0);
    EXPECT_EQ(allocations.load(), before);
    EXPECT_NE(sum, 0.0);
  }
}

}  // namespace
