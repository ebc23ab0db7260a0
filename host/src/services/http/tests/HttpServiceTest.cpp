#include "HttpService.h"

#include "FakeAccept.h"

#include <kivo/host/Controller.h>

#include <Pt/System/Logger.h>
#include <Pt/System/MainLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The service keeps its limits: two connection slots, both taken by silent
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


/// The Demo served on loopback with the limits given, for the tests below.
struct Served {
  explicit Served(const Pt::Net::ServerLimits& limits = kivo::host::HttpService::defaultLimits()) {
    kivo::host::ControllerOptions options;
    options.image = KIVO_DEMO_IMAGE;
    options.period = 1ms;
    host = std::make_unique<kivo::host::Controller>(options, out, err);
    host->load();
    auto http = std::make_unique<kivo::host::HttpService>(Pt::Net::Endpoint("127.0.0.1", 0), "", "", limits);
    service = http.get();
    host->addService(std::move(http));
    host->start();
  }
  ~Served() {
    host->requestStop();
    host->run();
  }
  int port() const { return service->port(); }

  std::ostringstream out, err;
  std::unique_ptr<kivo::host::Controller> host;
  kivo::host::HttpService* service = nullptr;
};

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // closed by the server meanwhile
    sent += static_cast<std::size_t>(n);
  }
}

/// Whether the server ends the connection within the wait: end of stream
/// or a reset, not the receive timeout. What comes before is read.
bool closedByServer(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

/// Whether anything arrives on the connection within the wait.
bool answersWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::string getRequest(int port, const std::string& path, bool keepAlive) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

/// The status of the next answer on a kept-alive connection (its body read
/// by Content-Length); 0 when none comes.
int readAnswer(int fd) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return 0;
    text.push_back(c);
  }
  const auto at = text.find("Content-Length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  std::vector<char> body(length);
  for (std::size_t got = 0; got < length;) {
    const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return std::stoi(text.substr(9, 3));
}

/// A stream's handshake on a connection of its own, and what follows it at
/// once, read up to the end of the server's answer; the descriptor, or -1
/// when the answer is not 101 (its status line in refused).
int openStream(int port, const std::string& behind = "", std::string* refused = nullptr) {
  const int fd = silentConnection(port);
  sendAll(fd, "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" + behind);
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
  if (answer.rfind("HTTP/1.1 101 ", 0) != 0) {
    if (refused != nullptr) *refused = answer.substr(0, answer.find("\r\n"));
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Frame {
  int opcode = -1;  // -1: the connection ended
  std::string payload;
};

/// The next frame the server sends (unmasked, as a server's are).
Frame readFrame(int fd) {
  auto exactly = [fd](std::size_t n, std::string& out) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  std::string head, extended;
  Frame frame;
  if (!exactly(2, head)) return frame;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  if (length >= 126) {
    if (!exactly(length == 126 ? 2 : 8, extended)) return frame;
    length = 0;
    for (const char b : extended) length = (length << 8) | static_cast<unsigned char>(b);
  }
  if (!exactly(static_cast<std::size_t>(length), frame.payload)) return frame;
  frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
  return frame;
}

/// A masked client frame's header declaring length bytes (mask zero, so
/// that the payload goes as it is).
std::string frameHeader(int opcode, bool final, std::uint64_t length) {
  std::string header;
  header.push_back(static_cast<char>((final ? 0x80 : 0) | opcode));
  if (length < 126) {
    header.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    header.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    header.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  header.append(4, '\0');
  return header;
}

/// The process's peak address space, in KiB.
long peakAddressSpaceKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// A stream message may be 64 KiB, whatever its frames declare: a frame
// whose header declares more (or fragments that add up to more) is
// refused from its header with close code 1009, before its bytes are
// held, and the connection ends at once. A message just under the bound
// is answered.
TEST(HttpServiceTest, AStreamMessageBeyondItsBoundIsRefusedFromItsFrameHeader) {
  Served served;
  const int port = served.port();
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string fragment(40 * 1024, ' ');
  const std::vector<Case> cases = {
      {"a frame declaring 1 GiB", frameHeader(0x1, true, std::uint64_t{1} << 30) + std::string(64 * 1024, 'x')},
      {"a frame declaring 2^63 bytes", frameHeader(0x1, true, std::uint64_t{1} << 63)},
      {"fragments adding up beyond 64 KiB",
       frameHeader(0x1, false, fragment.size()) + fragment + frameHeader(0x0, true, fragment.size()) + fragment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = openStream(port);
    ASSERT_GE(fd, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(readFrame(fd).payload, R"({"type":"ready"})");
    const long peakBefore = peakAddressSpaceKiB();
    const auto started = std::chrono::steady_clock::now();
    sendAll(fd, c.bytes);
    Frame frame = readFrame(fd);
    while (frame.opcode == 0x1 || frame.opcode == 0x9) frame = readFrame(fd);  // updates, pings
    ASSERT_EQ(frame.opcode, 0x8) << "a close frame";
    ASSERT_GE(frame.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]), 1009);
    EXPECT_TRUE(closedByServer(fd, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "at once, not after the idle timeout";
    EXPECT_LT(peakAddressSpaceKiB() - peakBefore, 256 * 1024) << "the declared length was not allocated";
    ::close(fd);
  }
  // Just under the bound: a subscription of long paths, all unknown.
  const int fd = openStream(port);
  ASSERT_GE(fd, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(readFrame(fd).opcode, 0x1);
  nlohmann::json paths = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) paths.push_back(std::string(1000, 'a' + i % 26));
  const std::string message = nlohmann::json{{"subscribe", paths}}.dump();
  ASSERT_LT(message.size(), 64u * 1024);
  sendAll(fd, frameHeader(0x1, true, message.size()) + message);
  Frame answer = readFrame(fd);
  while (answer.opcode == 0x1 && nlohmann::json::parse(answer.payload)["type"] == "update") answer = readFrame(fd);
  ASSERT_EQ(answer.opcode, 0x1);
  const auto subscribed = nlohmann::json::parse(answer.payload);
  EXPECT_EQ(subscribed["type"], "subscribed");
  EXPECT_EQ(subscribed["unknown"].size(), 60u);
  ::close(fd);
  EXPECT_EQ(request(port, "GET", "/api/info").first, 200);
}

struct CountingSink : Pt::System::LogSink {
  std::atomic<int> records{0};
  void write(const Pt::System::LogRecord& record) override {
    if (record.logger.rfind("kivo.host.http", 0) == 0) ++records;
  }
};

/// Spellings of a path in every mix of cases, as many as asked for.
std::vector<std::string> spellings(const std::string& path, std::size_t count) {
  std::vector<std::string> all;
  for (std::uint64_t mask = 0; all.size() < count && mask < (std::uint64_t{1} << path.size()); ++mask) {
    std::string spelled = path;
    bool distinct = true;
    for (std::size_t i = 0; i < path.size(); ++i)
      if ((mask >> i) & 1) {
        if (!std::isalpha(static_cast<unsigned char>(path[i]))) distinct = false;
        spelled[i] = static_cast<char>(std::isupper(static_cast<unsigned char>(path[i])) ? std::tolower(path[i])
                                                                                          : std::toupper(path[i]));
      }
    if (distinct) all.push_back(spelled);
  }
  return all;
}

// A page that takes none of its updates does not make the server hold them
// without end: past a backlog its stream is closed (and logged once), while
// a page that reads goes on getting its updates.
TEST(HttpServiceTest, AStreamWhoseReaderTakesNothingIsClosedRatherThanGrow) {
  Served served;
  const int port = served.port();
  ASSERT_GT(port, 0);
  auto sink = std::make_shared<CountingSink>();
  auto previous = Pt::System::Logger::setSink(sink);
  // About 20 KB an update, 20 a second, of values that change every cycle.
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& p : spellings("Main.cycle", 512)) paths.push_back(p);
  for (const auto& p : spellings(".gTotalCycles", 1000 - paths.size())) paths.push_back(p);
  const std::string heavy = nlohmann::json{{"subscribe", paths}, {"rate", 20}}.dump();
  const std::string light = R"({"subscribe": ["Main.cycle"], "rate": 20})";

  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;  // the kernel holds little for it
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sendAll(stalled, "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(stalled, &c, 1, 0) == 1) answer.push_back(c);
  ASSERT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
  sendAll(stalled, frameHeader(0x1, true, heavy.size()) + heavy);

  const int reading = openStream(port);
  ASSERT_GE(reading, 0);
  timeval timeout{5, 0};
  ::setsockopt(reading, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sendAll(reading, frameHeader(0x1, true, light.size()) + light);
  // Well within the idle timeout (10 s), past a backlog of 256 KiB.
  int updates = 0;
  for (const auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
    const Frame frame = readFrame(reading);
    ASSERT_NE(frame.opcode, -1) << "the reading page is served";
    if (frame.opcode == 0x1 && frame.payload.find("\"Main.cycle\"") != std::string::npos) ++updates;
  }
  EXPECT_GE(updates, 20);
  EXPECT_TRUE(closedByServer(stalled, 2s)) << "what the kernel held, then the end";
  EXPECT_EQ(sink->records.load(), 1) << "the closed stream is logged";
  ::close(stalled);
  ::close(reading);
  Pt::System::Logger::setSink(previous);
}

// A client waits for the handshake's answer before it sends a frame; a
// small first message sent right behind the handshake is still read.
TEST(HttpServiceTest, AStreamsFirstMessageMayComeRightBehindItsHandshake) {
  Served served;
  const int port = served.port();
  ASSERT_GT(port, 0);
  const std::string message = R"({"subscribe": [".gTotalCycles"], "rate": 20})";
  std::string refused;
  const int fd = openStream(port, frameHeader(0x1, true, message.size()) + message, &refused);
  ASSERT_GE(fd, 0) << refused;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_EQ(readFrame(fd).payload, R"({"type":"ready"})");
  Frame answer = readFrame(fd);
  while (answer.opcode == 0x1 && nlohmann::json::parse(answer.payload)["type"] == "update") answer = readFrame(fd);
  ASSERT_EQ(answer.opcode, 0x1);
  EXPECT_EQ(nlohmann::json::parse(answer.payload)["type"], "subscribed");
  ::close(fd);
}

// A connection that goes silent is closed after the idle timeout, wherever
// it stands: before a request, in its headers, in its body, between two
// requests, or as a stream that answers no ping.
TEST(HttpServiceTest, ASilentConnectionIsClosedAfterTheIdleTimeoutWhereverItStands) {
  Pt::Net::ServerLimits limits = kivo::host::HttpService::defaultLimits();
  limits.idleTimeout = 300ms;
  Served served(limits);
  const int port = served.port();
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    std::string bytes;
    bool stream;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"half the headers", "GET /api/info HTTP/1.1\r\nHost: 127.0", false},
      {"half the body",
       "POST /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
       "{\"paths\": [",
       false},
      {"after a request", getRequest(port, "/api/info", true), false},
      {"a stream", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.stream ? openStream(port) : silentConnection(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.bytes);
    EXPECT_TRUE(closedByServer(fd, 5s));
    ::close(fd);
  }
  EXPECT_EQ(request(port, "GET", "/api/info").first, 200);
}

// The cap counts connections, streams included: beyond it a connection
// waits, unread, until one of those served ends, and is then served.
TEST(HttpServiceTest, BeyondTheCapAConnectionWaitsForAFreeSlot) {
  Pt::Net::ServerLimits limits = kivo::host::HttpService::defaultLimits();
  limits.maxConnections = 2;
  Served served(limits);
  const int port = served.port();
  ASSERT_GT(port, 0);
  const int kept = silentConnection(port);
  sendAll(kept, getRequest(port, "/api/info", true));
  ASSERT_EQ(readAnswer(kept), 200);
  const int stream = openStream(port);
  ASSERT_GE(stream, 0);
  const int waiting = silentConnection(port);
  sendAll(waiting, getRequest(port, "/api/info", true));
  EXPECT_FALSE(answersWithin(waiting, 500ms)) << "the cap of 2 is taken";
  sendAll(kept, getRequest(port, "/api/info", true));
  EXPECT_EQ(readAnswer(kept), 200) << "those served go on";
  ::close(stream);
  EXPECT_EQ(readAnswer(waiting), 200) << "served once the stream's slot is free";
  ::close(kept);
  ::close(waiting);
}

TEST(HttpServiceTest, WithoutDescriptorsItBacksOffInsteadOfSpinningAndRecovers) {
  Served served;
  const int port = served.port();
  ASSERT_GT(port, 0);
  auto sink = std::make_shared<CountingSink>();
  auto previous = Pt::System::Logger::setSink(sink);
  kivo::host::test::acceptFails = true;
  const long before = kivo::host::test::acceptCalls.load();
  // Connected in the listener's backlog, not taken.
  const int waiting = silentConnection(port);
  sendAll(waiting, getRequest(port, "/api/info", false));
  std::this_thread::sleep_for(1s);  // the span observed, not a synchronisation
  const long calls = kivo::host::test::acceptCalls.load() - before;
  kivo::host::test::acceptFails = false;
  // Doubling from 10 ms, at most a second apart: a handful of tries in a
  // second where a spinning loop makes hundreds of thousands.
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 12);
  EXPECT_LE(sink->records.load(), 5) << "repeated failures are not logged each time";
  EXPECT_EQ(readAnswer(waiting), 200) << "taken and served once descriptors are back";
  ::close(waiting);
  Pt::System::Logger::setSink(previous);
}

}  // namespace

namespace {

/// The next text message of a stream as JSON; null when the stream ends.
nlohmann::json readMessage(int fd) {
  const Frame frame = readFrame(fd);
  if (frame.opcode != 0x1) return nullptr;
  return nlohmann::json::parse(frame.payload);
}

// A change of the running application while a page is subscribed: the
// stream stays open and is told which path is gone, the other values go on
// counting from before, and the API (tree, values, writes, tasks) answers
// from the new application. Requests made during the switch get their
// answer or a 503, never a failure.
TEST(HttpServiceTest, AStreamAndTheApiFollowAnApplicationChange) {
  kivo::host::ControllerOptions options;
  options.image = KIVO_CHANGE_BEFORE;
  options.period = 1ms;
  std::ostringstream out, err;
  kivo::host::Controller host(options, out, err);
  host.load();
  auto http = std::make_unique<kivo::host::HttpService>(Pt::Net::Endpoint("127.0.0.1", 0), "");
  auto& service = *http;
  host.addService(std::move(http));
  host.start();
  const auto drive = [&] {
    const int port = service.port();
    ASSERT_GT(port, 0);
    const int fd = openStream(port);
    ASSERT_GE(fd, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(readMessage(fd)["type"], "ready");
    const std::string subscribe = R"({"subscribe": ["Main.cycle", "Main.gone", ".gCount"], "rate": 20})";
    sendAll(fd, frameHeader(0x1, true, subscribe.size()) + subscribe);
    std::uint64_t before = 0;
    for (nlohmann::json m = readMessage(fd); !m.is_null(); m = readMessage(fd)) {
      if (m["type"] == "update" && m.contains("values") && m["values"].contains("Main.cycle")) {
        EXPECT_TRUE(m["values"].contains("Main.gone"));
        before = std::stoull(m["values"]["Main.cycle"].get<std::string>());
        break;
      }
    }
    ASSERT_GT(before, 0u);
    auto topOfTree = [&] {
      std::vector<std::string> paths;
      auto [status, tree] = request(port, "GET", "/api/tree");
      EXPECT_EQ(status, 200);
      for (const auto& child : tree["children"]) paths.push_back(child["path"].get<std::string>());
      return paths;
    };
    auto has = [](const std::vector<std::string>& paths, const std::string& path) {
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    const auto treeBefore = topOfTree();
    EXPECT_TRUE(has(treeBefore, "Main.gone"));
    EXPECT_FALSE(has(treeBefore, "Main.edits"));

    // Requests all along the switch.
    std::atomic<bool> changed{false};
    std::vector<int> statuses;
    std::thread asking([&] {
      while (!changed) {
        statuses.push_back(request(port, "GET", "/api/values?path=Main.cycle&path=Main.gone&path=.gNew").first);
        statuses.push_back(request(port, "GET", "/api/tasks").first);
      }
    });
    // The change runs on the host's own thread, between two of its events.
    std::string failure;
    host.loop().post([&] {
      try {
        kivo::host::ApplicationChange change;
        change.image = KIVO_CHANGE_AFTER;
        host.changeApplication(change);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      changed = true;
    });
    asking.join();
    EXPECT_EQ(failure, "");
    for (const int status : statuses) EXPECT_TRUE(status == 200 || status == 503) << status;

    nlohmann::json notice;
    for (nlohmann::json m = readMessage(fd); !m.is_null(); m = readMessage(fd))
      if (m["type"] == "changed") {
        notice = m;
        break;
      }
    ASSERT_FALSE(notice.is_null()) << "the stream ended";
    EXPECT_EQ(notice["dropped"], nlohmann::json::array({"Main.gone"}));
    EXPECT_EQ(notice["paths"], nlohmann::json::array({"Main.cycle", ".gCount"}));
    nlohmann::json update;
    for (nlohmann::json m = readMessage(fd); !m.is_null(); m = readMessage(fd))
      if (m["type"] == "update" && m.contains("values")) {
        update = m;
        break;
      }
    ASSERT_FALSE(update.is_null()) << "the stream ended";
    // Every kept value again, the cycle counted on from before the change.
    EXPECT_FALSE(update["values"].contains("Main.gone"));
    ASSERT_TRUE(update["values"].contains(".gCount"));
    ASSERT_TRUE(update["values"]["Main.cycle"].is_string());
    EXPECT_GT(std::stoull(update["values"]["Main.cycle"].get<std::string>()), before);

    const auto treeAfter = topOfTree();
    EXPECT_FALSE(has(treeAfter, "Main.gone"));
    EXPECT_TRUE(has(treeAfter, "Main.edits"));
    auto [valuesStatus, values] = request(port, "GET", "/api/values?path=Main.edits&path=Main.gone&path=.gNew");
    EXPECT_EQ(valuesStatus, 200);
    EXPECT_EQ(values["unknown"], nlohmann::json::array({"Main.gone"}));
    EXPECT_EQ(values["values"][".gNew"], "42");
    EXPECT_TRUE(values["values"]["Main.edits"].is_string());
    auto [writeStatus, written] = request(port, "POST", "/api/write", R"({"path": "Main.level", "value": "2.5"})");
    EXPECT_EQ(writeStatus, 200);
    // LREAL now, not the INT of before.
    EXPECT_NE(written.value("value", std::string()).find("2.5"), std::string::npos) << written;
    auto [tasksStatus, tasks] = request(port, "GET", "/api/tasks");
    EXPECT_EQ(tasksStatus, 200);
    ASSERT_EQ(tasks["tasks"].size(), 1u);
    EXPECT_GT(tasks["tasks"][0]["cycles"].get<std::uint64_t>(), before);
    EXPECT_EQ(request(port, "POST", "/api/programs/Main/stop").first, 200);
    EXPECT_EQ(request(port, "POST", "/api/programs/Main/start").first, 200);
    ::close(fd);
  };
  std::thread driver([&] {
    drive();
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0);
  driver.join();
  EXPECT_EQ(err.str().find("error"), std::string::npos) << err.str();
}

}  // namespace

namespace {

// A switch that lasts (a program stands in its cycle, so the change waits
// for it and is refused at last): a request that waits too long for it is
// answered 503 with a time to try again, and after the refusal the API
// answers from the application that ran on, and a stream goes on with its
// subscription, told of no change.
TEST(HttpServiceTest, ARequestDuringALongSwitchIsAnswered503AndTheOldApplicationServesAfterARefusal) {
  kivo::host::ControllerOptions options;
  options.image = KIVO_CHANGE_BEFORE;
  options.period = 1ms;
  std::ostringstream out, err;
  kivo::host::Controller host(options, out, err);
  host.load();
  std::mutex mutex;
  std::condition_variable moved;
  bool hold = false, inCycle = false;
  host.programs().front()->setCycleBody([&](kivo::host::HostedProgram& program) {
    program.execute();
    std::unique_lock lock(mutex);
    if (!hold) return;
    inCycle = true;
    moved.notify_all();
    moved.wait(lock, [&] { return !hold; });  // stands like a program at a breakpoint
  });
  auto http = std::make_unique<kivo::host::HttpService>(Pt::Net::Endpoint("127.0.0.1", 0), "");
  auto& service = *http;
  host.addService(std::move(http));
  host.start();
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    moved.notify_all();
  };
  const auto drive = [&] {
    const int port = service.port();
    ASSERT_GT(port, 0);
    const int fd = openStream(port);
    ASSERT_GE(fd, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(readMessage(fd)["type"], "ready");
    const std::string subscribe = R"({"subscribe": ["Main.cycle", "Main.gone"], "rate": 20})";
    sendAll(fd, frameHeader(0x1, true, subscribe.size()) + subscribe);
    {
      std::unique_lock lock(mutex);
      hold = true;
      ASSERT_TRUE(moved.wait_for(lock, 30s, [&] { return inCycle; }));
    }
    std::atomic<bool> ended{false};
    std::string failure;
    host.loop().post([&] {
      try {
        kivo::host::ApplicationChange change;
        change.image = KIVO_CHANGE_AFTER;
        change.cycleWait = 4000ms;
        host.changeApplication(change);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      ended = true;
    });
    int status = 0;
    while (!ended && status != 503) status = request(port, "GET", "/api/values?path=.gCount").first;
    EXPECT_EQ(status, 503);
    while (!ended) std::this_thread::sleep_for(10ms);
    EXPECT_NE(failure.find("did not end within"), std::string::npos) << failure;
    release();
    auto [valuesStatus, values] = request(port, "GET", "/api/values?path=Main.gone&path=Main.edits");
    EXPECT_EQ(valuesStatus, 200);
    EXPECT_EQ(values["unknown"], nlohmann::json::array({"Main.edits"}));
    EXPECT_EQ(values["values"]["Main.gone"], "3");
    auto [tasksStatus, tasks] = request(port, "GET", "/api/tasks");
    EXPECT_EQ(tasksStatus, 200);
    EXPECT_EQ(tasks["tasks"].size(), 1u);
    // The cycles counted on after the refusal reach the stream as before.
    const auto cycles = std::stoull(
        request(port, "GET", "/api/values?path=Main.cycle").second["values"]["Main.cycle"].get<std::string>());
    bool counted = false;
    for (nlohmann::json m = readMessage(fd); !m.is_null(); m = readMessage(fd)) {
      EXPECT_NE(m["type"], "changed") << m;
      if (m["type"] == "update" && m.contains("values") && m["values"].contains("Main.cycle") &&
          std::stoull(m["values"]["Main.cycle"].get<std::string>()) > cycles) {
        counted = true;
        break;
      }
    }
    EXPECT_TRUE(counted) << "the stream ended";
    ::close(fd);
  };
  std::thread driver([&] {
    drive();
    release();
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0);
  driver.join();
}

}  // namespace
