// Counts every allocation of the test process so that the per-sample path
// can be shown to allocate nothing.
#include <kivo/trans/TransferFunc.h>

#include <kivo/testing/CountingAllocator.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using kivo::testing::allocationCount;
using kivo::testing::allocationsAreCounted;

TEST(TransferFuncAllocationTest, SamplesAllocateNothing) {
  ASSERT_TRUE(allocationsAreCounted()) << "the counting allocator is not in use";

  const std::vector<double> num{1.0, 0.3, 0.03, 0.001};
  for (std::size_t denCount = 1; denCount <= 4; ++denCount) {
    SCOPED_TRACE(denCount);
    const std::vector<double> den{1.0, 0.5, 0.25, 0.125};
    kivo::trans::TransferFunc f(num.data(), num.size(), den.data(), denCount);
    f.restart(100.0);
    const long before = allocationCount();
    double sum = 0.0;
    for (int k = 0; k < 1000; ++k) sum += f.y(k % 7) + f(1.0);
    EXPECT_EQ(allocationCount(), before);
    EXPECT_NE(sum, 0.0);
  }
}

}  // namespace
