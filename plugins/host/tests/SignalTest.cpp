#include <zun/core/Signal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using zun::core::Signal;

std::unique_ptr<Signal> signal(unsigned type, double min = 0, double max = 0) {
  auto s = std::make_unique<Signal>(1);
  s->setValueDataType(type);
  s->setPhysicalRange(min, max);
  return s;
}

std::vector<unsigned char> raw(const std::unique_ptr<Signal>& s, double physical) {
  std::vector<unsigned char> bytes(s->valueSize());
  s->unscaleValue(physical, bytes.data());
  return bytes;
}

TEST(SignalTest, TypeCodesGiveSizesAndNames) {
  const struct {
    unsigned code;
    std::size_t size;
    const char* name;
  } cases[] = {{1, 1, "BOOL"},   {2, 8, "DOUBLE"}, {3, 4, "FLOAT"},   {4, 1, "INT8"},
               {5, 1, "UINT8"},  {6, 2, "INT16"},  {7, 2, "UINT16"},  {8, 4, "INT32"},
               {9, 4, "UINT32"}, {10, 8, "INT64"}, {11, 8, "UINT64"}, {12, 0, "UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signal(c.code)->valueSize(), c.size);
    EXPECT_EQ(signal(c.code)->valueDataTypeAsString(), c.name);
    if (c.size) {
      EXPECT_EQ(Signal::dataTypeFromString(c.name), c.code);
    }
  }
  EXPECT_EQ(Signal::dataTypeFromString("int16"), 0u);
}

TEST(SignalTest, ScaleValueSpreadsTheRawRangeOverThePhysicalRange) {
  const struct {
    const char* name;
    unsigned type;
    double min, max;
    std::vector<unsigned char> bytes;
    double physical;
  } cases[] = {
      {"UINT16 low", 7, 0, 100, {0x00, 0x00}, 0.0},
      {"UINT16 high", 7, 0, 100, {0xff, 0xff}, 100.0},
      {"INT16 low", 6, -100, 100, {0x00, 0x80}, -100.0},
      {"INT16 high", 6, -100, 100, {0xff, 0x7f}, 100.0},
      {"INT16 no range", 6, 0, 0, {0x2e, 0xfb}, -1234.0},
      {"INT8 no range", 4, 5, 5, {0x80}, -128.0},
      {"UINT32 no range", 9, 0, 0, {0x78, 0x56, 0x34, 0x12}, 305419896.0},
      {"INT64 no range", 10, 0, 0, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -2.0},
      {"BOOL", 1, 0, 10, {0x02}, 1.0},
      {"FLOAT ignores range", 3, 0, 10, {0x00, 0x00, 0xc0, 0x3f}, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(signal(c.type, c.min, c.max)->scaleValue(c.bytes.data()), c.physical);
  }
}

TEST(SignalTest, UnscaleValueRoundsAndSaturates) {
  EXPECT_EQ(raw(signal(7, 0, 100), 50.0), (std::vector<unsigned char>{0x00, 0x80}));  // 32767.5 rounds to even
  EXPECT_EQ(raw(signal(7, 0, 100), 250.0), (std::vector<unsigned char>{0xff, 0xff}));
  EXPECT_EQ(raw(signal(6), -1e9), (std::vector<unsigned char>{0x00, 0x80}));
  EXPECT_EQ(raw(signal(6), std::nan("")), (std::vector<unsigned char>{0x00, 0x00}));
  EXPECT_EQ(raw(signal(10), 1e30), (std::vector<unsigned char>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
  EXPECT_EQ(raw(signal(11), 1e30), std::vector<unsigned char>(8, 0xff));
  EXPECT_EQ(raw(signal(11), -5), std::vector<unsigned char>(8, 0x00));
  EXPECT_EQ(raw(signal(1), -0.001), std::vector<unsigned char>{1});
  // Every representable value survives the round trip.
  const auto ranged = signal(6, -10, 10);
  for (double v : {-10.0, -3.3, 0.0, 7.25, 10.0})
    EXPECT_NEAR(ranged->scaleValue(raw(ranged, v).data()), v, 20.0 / 65535) << v;
}

}  // namespace
