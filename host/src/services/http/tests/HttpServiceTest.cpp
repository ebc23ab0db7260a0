#include "HttpService.h"

#include <kivo/host/Controller.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

/// One request on a connection of its own: the status and the JSON body.
std::pair<int, nlohmann::json> request(int port, const std::string& method, const std::string& path,
                                       const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  if (!body.empty())
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  EXPECT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  if (reply.size() < 12 || end == std::string::npos) return {0, nullptr};
  return {std::stoi(reply.substr(9, 3)), nlohmann::json::parse(reply.substr(end + 4), nullptr, false)};
}

TEST(HttpServiceTest, AProgramThatDoesNotEndItsCycleShowsBusyAndTheRestIsAnswered) {
  kivo::host::ControllerOptions options;
  options.image = KIVO_DEMO_IMAGE;
  options.period = 1ms;
  std::ostringstream out, err;
  kivo::host::Controller host(options, out, err);
  host.load();
  std::mutex mutex;
  std::condition_variable changed;
  bool inCycle = false, released = false;
  host.programs().front()->setCycleBody([&](kivo::host::HostedProgram& program) {
    program.execute();
    std::unique_lock lock(mutex);
    inCycle = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });  // stands like a program at a breakpoint
  });
  auto http = std::make_unique<kivo::host::HttpService>(Pt::Net::Endpoint("127.0.0.1", 0), "");
  auto& service = *http;
  host.addService(std::move(http));
  host.start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inCycle; }));
  }
  const int port = service.port();
  ASSERT_GT(port, 0);

  const auto started = std::chrono::steady_clock::now();
  auto [status, values] = request(port, "GET", "/api/values?path=Main.cycle&path=Main.ramp&path=.gTotalCycles");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // one bounded wait, not a hang
  EXPECT_EQ(status, 200);
  EXPECT_EQ(values["busy"], nlohmann::json::array({"Main"}));
  EXPECT_TRUE(values["values"]["Main.cycle"].is_null());
  EXPECT_EQ(values["values"][".gTotalCycles"], "1");

  auto [programsStatus, programs] = request(port, "GET", "/api/programs");
  EXPECT_EQ(programsStatus, 200);
  EXPECT_TRUE(programs["programs"][0]["busy"].get<bool>());

  auto [writeStatus, write] = request(port, "POST", "/api/write", R"({"path": "Main.ramp", "value": "5.0"})");
  EXPECT_EQ(writeStatus, 409);
  EXPECT_NE(write["error"].get<std::string>().find("breakpoint"), std::string::npos);

  // A pause asked for meanwhile holds; once let go the program answers.
  EXPECT_EQ(request(port, "POST", "/api/stop").first, 200);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  auto [afterStatus, after] = request(port, "GET", "/api/values?path=Main.cycle");
  EXPECT_EQ(afterStatus, 200);
  EXPECT_EQ(after["busy"], nlohmann::json::array());
  EXPECT_EQ(after["values"]["Main.cycle"], "1");
  EXPECT_TRUE(request(port, "GET", "/api/programs").second["paused"].get<bool>());
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(err.str().find("error"), std::string::npos) << err.str();
}

/// A connection to the server that sends nothing.
int silentConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The service's limits set civetweb's: two workers, both taken by silent
// connections, are given back after the idle timeout and a waiting
// request is served; request bodies of all connections stay under the
// ceiling (503 beyond it, and the server goes on).
TEST(HttpServiceTest, TheServerLimitsBoundConnectionsIdleTimeAndHeldBytes) {
  kivo::host::ControllerOptions options;
  options.image = KIVO_DEMO_IMAGE;
  options.period = 1ms;
  std::ostringstream out, err;
  kivo::host::Controller host(options, out, err);
  host.load();
  Pt::Net::ServerLimits limits;
  limits.maxConnections = 2;
  limits.idleTimeout = 300ms;
  limits.maxBufferedBytes = 64;
  auto http = std::make_unique<kivo::host::HttpService>(Pt::Net::Endpoint("127.0.0.1", 0), "", "", limits);
  auto& service = *http;
  host.addService(std::move(http));
  host.start();
  const int port = service.port();
  ASSERT_GT(port, 0);

  const int first = silentConnection(port);
  const int second = silentConnection(port);
  const auto started = std::chrono::steady_clock::now();
  auto [status, info] = request(port, "GET", "/api/info");
  EXPECT_EQ(status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  char byte;
  EXPECT_EQ(::recv(first, &byte, 1, 0), 0);  // closed by the server, not by the receive timeout
  EXPECT_EQ(::recv(second, &byte, 1, 0), 0);
  ::close(first);
  ::close(second);

  EXPECT_EQ(request(port, "POST", "/api/values", R"({"paths": ["Main.cycle"]})").first, 200);
  const std::string large = R"({"paths": [")" + std::string(80, 'x') + R"("]})";
  auto [refused, answer] = request(port, "POST", "/api/values", large);
  EXPECT_EQ(refused, 503);
  EXPECT_NE(answer["error"].get<std::string>().find("request bytes"), std::string::npos);
  EXPECT_EQ(request(port, "POST", "/api/values", R"({"paths": ["Main.cycle"]})").first, 200);
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

TEST(HttpServiceTest, LimitsItCannotKeepAreRefused) {
  for (const auto& [connections, idle] : {std::pair{1, 1000ms}, {257, 1000ms}, {8, 0ms}}) {
    SCOPED_TRACE(connections);
    Pt::Net::ServerLimits limits;
    limits.maxConnections = connections;
    limits.idleTimeout = idle;
    EXPECT_THROW(kivo::host::HttpService(Pt::Net::Endpoint("127.0.0.1", 0), "", "", limits), std::invalid_argument);
  }
}

}  // namespace
