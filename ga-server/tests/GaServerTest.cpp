#include <kivo/ga/server/GaServer.h>

#include <kivo/ga/server/test/ServedUnit.h>

#include <kivo/ga/Protocol.h>
#include <kivo/ga/client/KivoGaClient.h>

#include <Pt/Net/TcpSocket.h>
#include <Pt/System/IOError.h>
#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/socket.h>

// A fake accept for the whole test program: it counts the calls and, while
// acceptFails is set, fails as it does when the process has no descriptor
// left. Every other call goes to the real one.
namespace {
std::atomic<bool> acceptFails{false};
std::atomic<long> acceptCalls{0};
}  // namespace

extern "C" [[gnu::visibility("default")]] int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept4"));
  ++acceptCalls;
  if (acceptFails.load()) {
    errno = EMFILE;
    return -1;
  }
  return real(fd, address, length, flags);
}

namespace {

namespace protocol = kivo::ga::protocol;
using kivo::ga::server::GaServer;
using kivo::ga::server::test::ServedUnit;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

// The states the server answers are the ones the client's header names.
static_assert(GaServer::kStateRunning == KivoGaDevice_Running && GaServer::kStateStopped == KivoGaDevice_Stopped);
static_assert(protocol::kGlobalSection == KIVO_GA_MEMORY_GLOBAL &&
              protocol::kPersistentSection == KIVO_GA_MEMORY_GLOBAL_PERSISTENT);

constexpr std::uint32_t kGlobal = protocol::kGlobalSection;
constexpr std::uint32_t kPersistent = protocol::kPersistentSection;

struct Served {
  explicit Served(std::vector<std::string> programs = {"Main"},
                  const Pt::Net::ServerLimits& limits = GaServer::defaultLimits())
      : unit(std::move(programs)), server(unit, limits) {
    server.start(Pt::Net::Endpoint("127.0.0.1", 0));
  }
  explicit Served(const Pt::Net::ServerLimits& limits) : Served({"Main"}, limits) {}
  int port() const { return server.localEndpoint().port(); }
  ServedUnit unit;
  GaServer server;
};

struct ClientCloser {
  void operator()(KivoGaClientTag* client) const { KivoGaClient_close(client); }
};
using Client = std::unique_ptr<KivoGaClientTag, ClientCloser>;

Client open(const Served& served) { return Client(KivoGaClient_open("127.0.0.1", served.port())); }

// A client that speaks raw frames, blocking, with a bounded wait.
class Raw {
public:
  explicit Raw(const Served& served) {
    socket_.setTimeout(3000);
    socket_.connect(Pt::Net::Endpoint("127.0.0.1", static_cast<std::uint16_t>(served.port())));
  }
  void send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size())
      done += socket_.write(reinterpret_cast<const char*>(bytes.data() + done), bytes.size() - done);
  }
  // Code and payload of the next response; code 0 when the server closed.
  std::pair<std::uint8_t, Bytes> receive() {
    Bytes header(protocol::kHeaderSize);
    if (!readExactly(header)) return {0, {}};
    const protocol::Header h = protocol::decodeHeader(header.data());
    Bytes payload(h.length);
    if (!readExactly(payload)) return {0, {}};
    return {h.code, payload};
  }
  std::pair<std::uint8_t, Bytes> ask(const Bytes& request) {
    send(request);
    return receive();
  }
  /// Sends what it can; false once the server has closed the connection.
  bool trySend(const Bytes& bytes) {
    try {
      send(bytes);
      return true;
    } catch (const Pt::System::IOError&) {
      return false;
    }
  }
  /// True when the server closed the connection without an answer.
  bool closedByServer() {
    try {
      return receive().first == 0;
    } catch (const Pt::System::IOError&) {
      return true;  // reset rather than closed
    }
  }

private:
  bool readExactly(Bytes& into) {
    std::size_t done = 0;
    while (done < into.size()) {
      const std::size_t n = socket_.read(reinterpret_cast<char*>(into.data() + done), into.size() - done);
      if (n == 0) return false;
      done += n;
    }
    return true;
  }
  Pt::Net::TcpSocket socket_;
};

Bytes readRequest(std::uint32_t section, std::uint32_t offset, std::uint32_t size) {
  protocol::Frame frame;
  protocol::encodeReadMemory(frame, {section, offset, size});
  return frame;
}

Bytes request(protocol::Request code) {
  protocol::Frame frame;
  protocol::encodeRequest(frame, code);
  return frame;
}

Bytes le(std::uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

// The header of a request that announces length payload bytes.
Bytes header(std::uint8_t code, std::uint32_t length) {
  Bytes bytes{code};
  const Bytes size = le(length);
  bytes.insert(bytes.end(), size.begin(), size.end());
  return bytes;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Pt::Net::ServerLimits limits(int maxConnections, std::chrono::milliseconds idle, std::size_t maxBuffered) {
  Pt::Net::ServerLimits l;
  l.maxConnections = maxConnections;
  l.idleTimeout = idle;
  l.maxBufferedBytes = maxBuffered;
  return l;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(GaServerTest, AClientDownloadsTheRunningApplication) {
  Served served({"Main", "Main"});
  Client client = open(served);
  ASSERT_NE(client, nullptr);
  EXPECT_STREQ(KivoGaClient_deviceName(client.get()), "kivo-run");
  EXPECT_EQ(std::string(KivoGaClient_deviceVersion(client.get())), GaServer::deviceInfo().substr(9));
  // Six globals, then each program instance's three variables.
  ASSERT_EQ(KivoGaClient_variableCount(client.get()), 12);
  EXPECT_STREQ(KivoGaVariable_name(KivoGaClient_variable(client.get(), 9)), "Main.start");
  EXPECT_EQ(KivoGaClient_memoryBase(client.get(), KivoGaClient_variable(client.get(), 9)), 1u);

  Raw raw(served);
  const auto [code, image] = raw.ask(request(protocol::Request::RequestImage));
  EXPECT_EQ(code, 104);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), served.unit.image().begin(), served.unit.image().end()));
}

TEST(GaServerTest, ReadsAndWritesReachTheApplicationsMemories) {
  Served served;
  Client client = open(served);
  ASSERT_NE(client, nullptr);
  KivoGaClientTag* c = client.get();

  // Host-side changes show in a read.
  served.unit.unit().globalMem()[8] = 0x5A;
  served.unit.bytesOf(0, "where")[3] = 0xC3;
  const auto* global = static_cast<const unsigned char*>(KivoGaClient_read(c, kGlobal, 8, 8));
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global[0], 0x5A);
  const auto* where = static_cast<const unsigned char*>(KivoGaClient_read(c, 0, 24, 240));
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where[3], 0xC3);

  // Writes of every kind land where the host keeps the variables.
  const unsigned char one = 1;
  EXPECT_EQ(KivoGaClient_write(c, 0, 0, &one, 1), 1);
  EXPECT_EQ(*served.unit.bytesOf(0, "start"), 1);
  const Bytes et = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(KivoGaClient_write(c, 0, 16, et.data(), 8), 8);
  EXPECT_EQ(std::memcmp(served.unit.bytesOf(0, "t1") + 8, et.data(), 8), 0);
  const Bytes mode = {2, 0, 0, 0};
  EXPECT_EQ(KivoGaClient_write(c, kPersistent, 32, mode.data(), 4), 4);
  EXPECT_EQ(served.unit.unit().globalMemPersist()[32], 2);

  // A block in one exchange, both ways.
  KivoGaMemInfoList_t* list = KivoGaMemInfoList_create();
  const KivoGaMemInfo_t ranges[] = {{kGlobal, 0, 4}, {0, 0, 1}, {kPersistent, 0, 8}};
  for (const KivoGaMemInfo_t& r : ranges) {
    KivoGaMemInfo_t* info = KivoGaMemInfo_create();
    *info = r;
    KivoGaMemInfoList_add(list, info);
  }
  const Bytes count = {9, 9, 0, 0};
  EXPECT_EQ(KivoGaClient_set(c, kGlobal, 0, count.data(), 4), 4);
  EXPECT_EQ(KivoGaClient_synch(c, list, false), KivoGaError_None);
  EXPECT_EQ(served.unit.unit().globalMem()[1], 9);
  served.unit.unit().globalMemPersist()[7] = 0x31;
  *served.unit.bytesOf(0, "start") = 0;
  EXPECT_EQ(KivoGaClient_synch(c, list, true), KivoGaError_None);
  EXPECT_EQ(static_cast<const unsigned char*>(KivoGaClient_get(c, kPersistent, 7))[0], 0x31);
  EXPECT_EQ(static_cast<const unsigned char*>(KivoGaClient_get(c, 0, 0))[0], 0);
  KivoGaMemInfoList_destroy(list);
}

TEST(GaServerTest, StartStopAndStatusDriveTheDevice) {
  Served served;
  Client client = open(served);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(KivoGaClient_deviceStatus(client.get()), GaServer::kStateRunning);
  EXPECT_EQ(KivoGaClient_stop(client.get()), KivoGaError_None);
  EXPECT_FALSE(served.unit.isRunning());
  EXPECT_EQ(KivoGaClient_deviceStatus(client.get()), GaServer::kStateStopped);
  EXPECT_EQ(KivoGaClient_start(client.get()), KivoGaError_None);
  EXPECT_EQ(KivoGaClient_deviceStatus(client.get()), GaServer::kStateRunning);
  served.unit.refuse = true;
  EXPECT_EQ(KivoGaClient_stop(client.get()), KivoGaError_Refused);
  EXPECT_TRUE(served.unit.isRunning());
}

TEST(GaServerTest, RequestsItCannotServeAreRefusedAndNothingChanges) {
  Served served;
  Raw raw(served);
  const Bytes before = served.unit.unit().globalMem();
  protocol::Frame blockWrite;
  const protocol::Range ranges[] = {{kGlobal, 0, 4}, {kGlobal, 38, 4}};
  const Bytes data(8, 0xAB);
  const unsigned char* pieces[] = {data.data(), data.data() + 4};
  protocol::encodeWriteMemBlock(blockWrite, ranges, pieces);
  protocol::Frame blockRead;
  protocol::encodeReadMemBlock(blockRead, ranges);
  protocol::Frame shortWrite;
  protocol::encodeWriteMemory(shortWrite, {kGlobal, 0, 4}, data.data());
  shortWrite.pop_back();
  shortWrite[1] -= 1;

  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"read past the section", readRequest(kGlobal, 36, 8)},
      {"read of a program that does not run", readRequest(1, 0, 1)},
      {"read with a short payload", {1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"write whose data is short of its size", shortWrite},
      {"block write with one entry out of range", blockWrite},
      {"block read with one entry out of range", blockRead},
      {"block read announcing more entries than it has", [] {
         Bytes b = {2, 16, 0, 0, 0};
         for (const Bytes& part : {le(2), le(kGlobal), le(0), le(4)}) b.insert(b.end(), part.begin(), part.end());
         return b;
       }()},
      {"unknown request", {42, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, payload] = raw.ask(c.request);
    EXPECT_EQ(code, 101);
    EXPECT_TRUE(payload.empty());
  }
  EXPECT_EQ(served.unit.unit().globalMem(), before);
  // The connection still serves.
  EXPECT_EQ(raw.ask(readRequest(kGlobal, 0, 4)).first, 102);
}

TEST(GaServerTest, BlockReadAnswersEveryEntryInOneResponse) {
  Served served;
  for (std::size_t i = 0; i < 40; ++i) served.unit.unit().globalMem()[i] = static_cast<unsigned char>(i);
  Raw raw(served);
  const protocol::Range ranges[] = {{kGlobal, 30, 2}, {0, 264, 0}, {kGlobal, 1, 3}, {0, 0, 1}};
  protocol::Frame frame;
  protocol::encodeReadMemBlock(frame, ranges);
  const auto [code, payload] = raw.ask(frame);
  EXPECT_EQ(code, 103);
  EXPECT_EQ(payload, (Bytes{30, 31, 1, 2, 3, *served.unit.bytesOf(0, "start")}));
}

TEST(GaServerTest, RequestsSentAheadAreAnsweredInOrder) {
  Served served;
  served.unit.unit().globalMem()[2] = 0x99;
  Raw raw(served);
  Bytes burst = request(protocol::Request::RequestStatus);
  const Bytes read = readRequest(kGlobal, 2, 1);
  burst.insert(burst.end(), read.begin(), read.end());
  // The last one arrives in pieces.
  raw.send(burst);
  raw.send({9, 0});
  raw.send({0, 0, 0});
  EXPECT_EQ(raw.receive(), (std::pair<std::uint8_t, Bytes>{106, le(GaServer::kStateRunning)}));
  EXPECT_EQ(raw.receive(), (std::pair<std::uint8_t, Bytes>{102, {0x99}}));
  EXPECT_EQ(raw.receive().first, 106);
}

TEST(GaServerTest, ServesSeveralClientsAtOnceWhileOneStallsMidRequest) {
  Served served;
  Raw stalled(served);
  stalled.send({1, 12, 0, 0, 0, 0xFF});  // header and one byte, then nothing
  Client a = open(served);
  Client b = open(served);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const unsigned char x = 7, y = 9;
  EXPECT_EQ(KivoGaClient_write(a.get(), kGlobal, 0, &x, 1), 1);
  EXPECT_EQ(KivoGaClient_write(b.get(), kGlobal, 1, &y, 1), 1);
  const auto* seen = static_cast<const unsigned char*>(KivoGaClient_read(a.get(), kGlobal, 0, 2));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen[0], 7);
  EXPECT_EQ(seen[1], 9);
  EXPECT_EQ(served.server.connectionCount(), 3);
}

TEST(GaServerTest, AnOversizedRequestEndsOnlyThatConnection) {
  Served served;
  Raw rogue(served);
  rogue.send({3, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(rogue.receive().first, 0) << "closed without an answer";
  Client client = open(served);
  EXPECT_NE(client, nullptr);
}

TEST(GaServerTest, MemoryIsCopiedUnderTheProgramsLock) {
  Served served;
  Client client = open(served);
  ASSERT_NE(client, nullptr);
  Pt::System::Mutex& lock = served.unit.programs()[0]->mutex();
  lock.lock();
  auto reading = std::async(std::launch::async, [&] { return KivoGaClient_read(client.get(), 0, 0, 1) != nullptr; });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "read while a cycle holds the lock";
  *served.unit.bytesOf(0, "start") = 0x42;
  lock.unlock();
  EXPECT_TRUE(reading.get());
  EXPECT_EQ(static_cast<const unsigned char*>(KivoGaClient_get(client.get(), 0, 0))[0], 0x42);
}

TEST(GaServerTest, StopsWithClientsConnectedAndStartsAgain) {
  Served served;
  Client client = open(served);
  ASSERT_NE(client, nullptr);
  served.server.stop();
  EXPECT_EQ(KivoGaClient_deviceStatus(client.get()), KivoGaDevice_CommunicationFailed);
  served.server.start(Pt::Net::Endpoint("127.0.0.1", 0));
  Client again = open(served);
  EXPECT_NE(again, nullptr);
  EXPECT_THROW(served.server.start(Pt::Net::Endpoint("127.0.0.1", 0)), std::logic_error);
}

// ---- limits -------------------------------------------------------------------

TEST(GaServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnceAndTheFirstAreStillServed) {
  Served served(limits(4, 60s, 64 * kMiB));
  Client first = open(served);
  ASSERT_NE(first, nullptr);
  std::vector<std::unique_ptr<Raw>> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(std::make_unique<Raw>(served));
    ASSERT_EQ(admitted.back()->ask(request(protocol::Request::RequestStatus)).first,
              static_cast<std::uint8_t>(protocol::Response::DeviceStatus));
  }
  // Three hundred more, all held open at once: each is closed at once,
  // none waits for a slot.
  std::vector<std::unique_ptr<Raw>> extra;
  for (int i = 0; i < 300; ++i) extra.push_back(std::make_unique<Raw>(served));
  int closed = 0;
  for (auto& raw : extra) closed += raw->closedByServer() ? 1 : 0;
  EXPECT_EQ(closed, 300);
  EXPECT_EQ(served.server.refusedCount(), 300u);
  EXPECT_EQ(served.server.connectionCount(), 4);
  EXPECT_EQ(KivoGaClient_deviceStatus(first.get()), KivoGaDevice_Running);

  // A slot given back is a slot for the next client.
  admitted.pop_back();
  ASSERT_TRUE(eventually([&] { return served.server.connectionCount() == 3; }));
  Raw next(served);
  EXPECT_EQ(next.ask(request(protocol::Request::RequestStatus)).first,
            static_cast<std::uint8_t>(protocol::Response::DeviceStatus));
}

TEST(GaServerLimitsTest, AnIdleConnectionIsClosedAndABusyOneKept) {
  Served served(limits(8, 300ms, 64 * kMiB));
  Raw idle(served);
  Raw halfway(served);
  halfway.send({1, 12, 0, 0, 0, 0xFF});  // the start of a request, then nothing
  Raw busy(served);
  const auto began = std::chrono::steady_clock::now();
  // The busy client asks every 50 ms, past the time the others are closed.
  while (std::chrono::steady_clock::now() - began < 900ms) {
    ASSERT_EQ(busy.ask(request(protocol::Request::RequestStatus)).first,
              static_cast<std::uint8_t>(protocol::Response::DeviceStatus));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(halfway.closedByServer());
  EXPECT_EQ(busy.ask(request(protocol::Request::RequestStatus)).first,
            static_cast<std::uint8_t>(protocol::Response::DeviceStatus));
  EXPECT_EQ(served.server.connectionCount(), 1);
}

TEST(GaServerLimitsTest, BufferedRequestsOfAllConnectionsStayUnderTheCeiling) {
  Served served(limits(8, 60s, 4 * kMiB));
  Client other = open(served);
  ASSERT_NE(other, nullptr);
  const Bytes piece(64 * 1024, 0xAB);

  // A slow client dribbles the first 1.5 MiB of a 16 MiB request.
  Raw slow(served);
  ASSERT_TRUE(slow.trySend(header(3, 16 * kMiB)));
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(slow.trySend(piece));
  // All of it read: a request's buffer holds up to twice what came of it.
  ASSERT_TRUE(eventually([&] { return served.server.bufferedBytes() >= 3 * kMiB; }));

  // A 3 MiB request fits the ceiling alone, not beside what the slow one holds.
  Bytes large = header(3, 3 * kMiB);
  large.resize(large.size() + 3 * kMiB, 0xCD);
  Raw second(served);
  second.trySend(large);
  EXPECT_TRUE(second.closedByServer());
  EXPECT_EQ(KivoGaClient_deviceStatus(other.get()), KivoGaDevice_Running) << "the others are served";

  // The slow one goes on: it is closed once it reaches the ceiling itself,
  // far below the protocol's largest request.
  bool open = true;
  for (std::size_t sent = 24 * piece.size(); open && sent < 16 * kMiB; sent += piece.size()) open = slow.trySend(piece);
  EXPECT_TRUE(slow.closedByServer());
  ASSERT_TRUE(eventually([&] { return served.server.bufferedBytes() < kMiB; })) << "its bytes are given back";

  Raw third(served);
  EXPECT_EQ(third.ask(large).first, static_cast<std::uint8_t>(protocol::Response::Refused))
      << "answered (refused as malformed) once there is room";
  EXPECT_EQ(KivoGaClient_deviceStatus(other.get()), KivoGaDevice_Running);
}

struct CountingSink : Pt::System::LogSink {
  std::atomic<int> records{0};
  void write(const Pt::System::LogRecord& record) override {
    if (record.logger.rfind("kivo.ga.server", 0) == 0) ++records;
  }
};

TEST(GaServerLimitsTest, WithoutDescriptorsItBacksOffInsteadOfSpinningAndRecovers) {
  Served served;
  auto sink = std::make_shared<CountingSink>();
  auto previous = Pt::System::Logger::setSink(sink);
  acceptFails = true;
  const long before = acceptCalls.load();
  Raw waiting(served);  // connected in the listener's backlog, not taken
  waiting.send(request(protocol::Request::RequestStatus));
  std::this_thread::sleep_for(1s);  // the span observed, not a synchronisation
  const long calls = acceptCalls.load() - before;
  acceptFails = false;
  // Doubling from 10 ms, at most a second apart: a handful of tries in a
  // second where a spinning loop makes hundreds of thousands.
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 12);
  EXPECT_LE(sink->records.load(), 5) << "repeated failures are not logged each time";
  EXPECT_EQ(waiting.receive().first, static_cast<std::uint8_t>(protocol::Response::DeviceStatus))
      << "taken and served once descriptors are back";
  Pt::System::Logger::setSink(previous);
}

}  // namespace
