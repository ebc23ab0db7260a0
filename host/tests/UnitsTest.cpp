#include <kivo/host/Units.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(UnitsTest, ParsesDurations) {
  using std::chrono::nanoseconds;
  const struct {
    const char* text;
    nanoseconds bareUnit;
    nanoseconds value;
  } cases[] = {
      {"10ms", 1ms, 10ms}, {"250us", 1ms, 250us}, {"1.5s", 1ms, 1500ms}, {"2min", 1s, 120s},
      {"1h", 1s, 3600s},   {"7ns", 1s, 7ns},      {"5", 1s, 5s},         {"5", 1ms, 5ms},
      {"0.5", 1s, 500ms},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kivo::host::parseDuration(row.text, row.bareUnit), row.value);
  }
  for (const char* bad : {"", "ms", "-1s", "10 ms", "10parsec", "1e3ms", "99999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kivo::host::parseDuration(bad, 1ms), std::invalid_argument);
  }
}

TEST(UnitsTest, ParsesSizes) {
  const struct {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"4096", 4096}, {"16B", 16}, {"64KiB", 65536}, {"1MiB", 1048576}, {"2GiB", 2147483648}, {"500kB", 500000},
      {"1MB", 1000000},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kivo::host::parseSize(row.text), row.bytes);
  }
  for (const char* bad : {"", "MiB", "-1", "1.5MiB", "1 MiB", "1mib", "18446744073709551615GiB"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kivo::host::parseSize(bad), std::invalid_argument);
  }
}

}  // namespace
