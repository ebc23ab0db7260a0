#include <Pt/Net/Endpoint.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Pt::Net::Endpoint;

TEST(EndpointTest, ParsesWhatUsersWrite) {
  const struct {
    const char* text;
    const char* host;
    int port;
    bool loopback;
  } rows[] = {
      {"4711", "127.0.0.1", 4711, true},         {":4711", "127.0.0.1", 4711, true},
      {"127.0.0.2:0", "127.0.0.2", 0, true},     {"[::1]:80", "::1", 80, true},
      {"localhost:80", "localhost", 80, true},   {"0.0.0.0:4711", "0.0.0.0", 4711, false},
      {"[::]:4711", "::", 4711, false},          {"192.168.1.5:65535", "192.168.1.5", 65535, false},
      {"plc.example:4711", "plc.example", 4711, false},
      {"127.example.com:1", "127.example.com", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const Endpoint e = Endpoint::parse(row.text);
    EXPECT_EQ(e.host(), row.host);
    EXPECT_EQ(e.port(), row.port);
    EXPECT_EQ(e.isLoopback(), row.loopback);
  }
  EXPECT_EQ(Endpoint::parse("[::1]:80").toString(), "[::1]:80");
  EXPECT_EQ(Endpoint::parse("80", "0.0.0.0").host(), "0.0.0.0");
}

TEST(EndpointTest, RefusesWhatIsNoEndpoint) {
  for (const char* bad : {"", "host:", "host", "host:65536", "host:-1", "host:+1", "host:12x", "::1:80",
                          "[::1:80]", "[]:80", "[::1]x:80", "a]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Endpoint::parse(bad), std::invalid_argument);
  }
}

TEST(EndpointTest, OnlyLoopbackAddressesAreLoopback) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"})
    EXPECT_TRUE(Endpoint(host, 1).isLoopback()) << host;
  for (const char* host : {"", "0.0.0.0", "192.168.1.5", "::", "plc.local", "127.example.com", "[::2]", "::ffff:10.0.0.1"})
    EXPECT_FALSE(Endpoint(host, 1).isLoopback()) << host;
}

}  // namespace
