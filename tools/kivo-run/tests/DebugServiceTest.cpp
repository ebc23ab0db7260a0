#include "DebugService.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using kivo::run::DebugEndpoint;

TEST(DebugServiceTest, EndpointsAndWhichAreLoopback) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
    bool loopback;
  } rows[] = {
      {"4711", "127.0.0.1", 4711, true},        {":4711", "127.0.0.1", 4711, true},
      {"127.0.0.2:0", "127.0.0.2", 0, true},    {"[::1]:80", "::1", 80, true},
      {"localhost:80", "localhost", 80, true},  {"0.0.0.0:4711", "0.0.0.0", 4711, false},
      {"[::]:4711", "::", 4711, false},         {"192.168.1.5:4711", "192.168.1.5", 4711, false},
      {"plc.example:4711", "plc.example", 4711, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const DebugEndpoint e = DebugEndpoint::parse(row.text);
    EXPECT_EQ(e.host, row.host);
    EXPECT_EQ(e.port, row.port);
    EXPECT_EQ(e.isLoopback(), row.loopback);
  }
  for (const char* bad : {"", "host:", "host:65536", "host:12x", "[::1:80]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DebugEndpoint::parse(bad), std::invalid_argument);
  }
}

}  // namespace
