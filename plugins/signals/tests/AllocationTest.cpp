// Counts every allocation of the test process so that the transfer-function
// station's update path can be shown to allocate nothing.
#include "TransFuncPS.h"
#include "TransFuncSignal.h"

#include <zun/core/Port.h>

#include <kivo/testing/CountingAllocator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using kivo::testing::allocationCount;
using kivo::testing::allocationsAreCounted;

TEST(TransFuncPSAllocationTest, UpdatesAllocateNothing) {
  ASSERT_TRUE(allocationsAreCounted()) << "the counting allocator is not in use";

  // Two outputs of orders 1 and 3 on input 7, one on input 8, of a source
  // whose samples hold 7 (DOUBLE) then 8 (INT16).
  zun::kivo::TransFuncPS station;
  zun::kivo::TransFuncSignal a(1), b(2), c(3);
  zun::core::Signal in7(7), in8(8);
  in8.setValueDataType(zun::core::kInt16);
  in8.setPhysicalRange(-1, 1);
  a.setInSignal(7);
  b.setInSignal(7);
  c.setInSignal(8);
  a.appendNumerator("1");
  a.appendDenominator("1;0.1");
  b.appendNumerator("1;0.2;0.01;0.001");
  b.appendDenominator("1;0.3;0.03;0.001");
  c.appendNumerator("2");
  c.appendDenominator("1;0.5;0.1");
  const std::vector<std::size_t> outOffsets{0, 8, 16};
  for (zun::core::Signal* s : {static_cast<zun::core::Signal*>(&a), static_cast<zun::core::Signal*>(&b),
                               static_cast<zun::core::Signal*>(&c)}) {
    s->setSampleRate(100);
    station.outputPorts().resize(1);
    station.outputPorts()[0].addSignal(s, &station, outOffsets, 24, station.outputPorts()[0].signals().size());
  }
  zun::core::Port input;
  const int upstream = 0;
  input.addSignal(&in7, &upstream, {0, 8}, 10, 0);
  input.addSignal(&in8, &upstream, {0, 8}, 10, 1);
  station.onInitInstance();
  station.onStart();

  constexpr unsigned kCount = 16;
  std::vector<unsigned char> block(kCount * 10);
  for (unsigned k = 0; k < kCount; ++k) {
    const double x = k % 3;
    std::memcpy(block.data() + k * 10, &x, sizeof x);
    const std::int16_t raw = static_cast<std::int16_t>(1000 * k);
    std::memcpy(block.data() + k * 10 + 8, &raw, sizeof raw);
  }
  std::vector<unsigned char> out(kCount * 24);
  auto drain = [&] {
    unsigned count = kCount;
    station.onReadData(count, 0, 0, out.data());
    return count;
  };
  // The host's queues grow on their first values; after that a steady
  // flow needs no memory.
  station.onUpdateDataValue(kCount, 0, &input, block.data());
  ASSERT_EQ(drain(), kCount);

  long counted = 0;
  for (int round = 0; round < 50; ++round) {
    const long before = allocationCount();
    station.onUpdateDataValue(kCount, 0, &input, block.data());
    counted += allocationCount() - before;
    ASSERT_EQ(drain(), kCount);
  }
  EXPECT_EQ(counted, 0);
  double last;
  std::memcpy(&last, out.data() + (kCount - 1) * 24 + 16, sizeof last);
  EXPECT_NE(last, 0.0) << "the third output was computed";
}

}  // namespace
