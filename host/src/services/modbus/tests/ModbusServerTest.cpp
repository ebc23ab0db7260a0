// kivo-run --modbus in process: the server over the running Demo example,
// driven by libmodbus clients from another thread while the host's own
// thread runs its loop.
#include "ModbusServer.h"

#include "FakeAccept.h"
#include "LockedStream.h"
#include "ModbusClient.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/SymbolManager.h>

#include <Pt/System/Logger.h>

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kivo::host::test::acceptCalls;
using kivo::host::test::acceptFails;
using namespace kivo::host::modbus;
using kivo::host::Controller;
using kivo::host::ControllerOptions;
using namespace std::chrono_literals;

using kivo::host::modbus::test::Client;

constexpr const char* kMap = R"({"variables": [
  {"path": "Main.cycle", "table": "holding-registers", "address": 0},
  {"path": "Main.ramp", "table": "holding-registers", "address": 2},
  {"path": "Main.history[1]", "table": "holding-registers", "address": 4},
  {"path": "Main.motor.level", "table": "input-registers", "address": 0},
  {"path": ".gTotalCycles", "table": "input-registers", "address": 1, "wordOrder": "low-first"},
  {"path": "Main.started", "table": "coils", "address": 0},
  {"path": "Main.motor.running", "table": "coils", "address": 1},
  {"path": "Main.toggle", "table": "discrete-inputs", "address": 0},
  {"path": "Main.delayDone", "table": "discrete-inputs", "address": 1}]})";

class ModbusServerTest : public ::testing::Test {
protected:
  /// Runs the Demo example with the server on 127.0.0.1:0 and calls body
  /// on another thread; stops the host when it returns.
  void serve(ServerOptions options, const std::function<void(Controller&, ModbusServer&)>& body) {
    // One file per test process: ctest runs the tests of this binary side by side.
    const std::string mapFile = ::testing::TempDir() + "modbus-server-test-map-" + std::to_string(::getpid()) + ".json";
    std::ofstream(mapFile) << kMap;
    ControllerOptions o;
    o.image = KIVO_DEMO_IMAGE;
    o.period = period_;
    Controller h(o, out_, err_);
    h.load();
    options.endpoint = Pt::Net::Endpoint("127.0.0.1", 0);
    auto service = std::make_unique<ModbusServerService>(options, mapFile);
    auto* raw = service.get();
    h.addService(std::move(service));
    h.start();
    port_ = raw->server()->localEndpoint().port();
    std::thread driver([&] {
      body(h, *raw->server());
      h.requestStop();
    });
    EXPECT_EQ(h.run(), 0);
    driver.join();
  }

  Client connect() { return kivo::host::modbus::test::connect(port_); }

  kivo::host::modbus::test::LockedStream out_, err_;
  int port_ = 0;
  std::chrono::nanoseconds period_ = 2ms;
};

std::uint32_t u32(const std::uint16_t* r) { return (std::uint32_t{r[0]} << 16) | r[1]; }

TEST_F(ModbusServerTest, ReadsEveryTableAndWritesLandInTheNextCycle) {
  serve({}, [&](Controller& host, ModbusServer&) {
    while (host.programs()[0]->cycles() == 0) std::this_thread::sleep_for(1ms);
    Client c = connect();
    std::uint16_t regs[6] = {};
    ASSERT_EQ(modbus_read_registers(c.get(), 0, 5, regs), 5);
    const std::uint32_t cycle = u32(regs);
    EXPECT_GT(cycle, 0u);

    // A value of two registers written whole; the next cycle counts on from it.
    const std::uint16_t start[2] = {0x0010, 0x0000};
    ASSERT_EQ(modbus_write_registers(c.get(), 0, 2, start), 2);
    const auto before = host.programs()[0]->cycles();
    while (host.programs()[0]->cycles() < before + 2) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);
    EXPECT_GT(u32(regs), 0x00100000u);
    EXPECT_LT(u32(regs), 0x00100000u + 1000);

    // REAL in high-first order: the ramp set to 50.0 shows in motor.level (ramp * 10).
    float ramp = 50.0f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &ramp, 4);
    const std::uint16_t real[2] = {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)};
    ASSERT_EQ(modbus_write_registers(c.get(), 2, 2, real), 2);
    std::this_thread::sleep_for(10ms);
    std::uint16_t level = 0;
    ASSERT_EQ(modbus_read_input_registers(c.get(), 0, 1, &level), 1);
    EXPECT_GE(level, 500);
    EXPECT_LT(level, 700);

    // The global of four registers, low word first, counts with the cycles.
    std::uint16_t total[4] = {};
    ASSERT_EQ(modbus_read_input_registers(c.get(), 1, 4, total), 4);
    EXPECT_GT(total[0] + (std::uint32_t{total[1]} << 16), 0u);
    EXPECT_EQ(total[3], 0);

    std::uint8_t bitsIn[2] = {};
    ASSERT_EQ(modbus_read_input_bits(c.get(), 0, 2, bitsIn), 2);
    std::uint8_t coils[2] = {};
    ASSERT_EQ(modbus_read_bits(c.get(), 0, 2, coils), 2);
    EXPECT_EQ(coils[0], 1) << "Main.started is set by the first cycle";
    // Clearing started makes the next cycle count a start and post its message.
    ASSERT_EQ(modbus_write_bit(c.get(), 0, 0), 1);
    const auto posted = std::chrono::steady_clock::now() + 2s;
    while (out_.str().find("start number 2") == std::string::npos && std::chrono::steady_clock::now() < posted)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(modbus_read_bits(c.get(), 0, 1, coils), 1);
    EXPECT_EQ(coils[0], 1);

    // Single register and function 23 (write, then read, under one lock).
    ASSERT_EQ(modbus_write_register(c.get(), 4, 7), 1);
    const std::uint16_t history = 9;
    std::uint16_t back[5] = {};
    ASSERT_EQ(modbus_write_and_read_registers(c.get(), 4, 1, &history, 0, 5, back), 5);
    EXPECT_EQ(back[4], 9);
  });
  EXPECT_NE(out_.str().find("start number 2"), std::string::npos) << out_.str();
}

TEST_F(ModbusServerTest, ReadsShareACopyUntilTheNextCycleOrAWrite) {
  // Copies are used for up to 100 ms here: far longer than the reads take,
  // so that only a cycle or a write may end a copy's use.
  period_ = 300ms;
  ServerOptions options;
  options.freshness = 10s;
  serve(options, [&](Controller& host, ModbusServer&) {
    while (host.programs()[0]->cycles() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(host.pauseTasks(1000ms));
    Client c = connect(), d = connect();
    std::uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);
    const std::uint32_t paused = u32(regs);
    const std::uint16_t written[2] = {0x0002, 0x0003};
    ASSERT_EQ(modbus_write_registers(d.get(), 0, 2, written), 2);
    ASSERT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);
    EXPECT_EQ(u32(regs), 0x00020003u) << "a write ends the shared copy for every client";
    EXPECT_NE(paused, 0x00020003u);
    host.resumeTasks();
    const auto before = host.programs()[0]->cycles();
    while (host.programs()[0]->cycles() < before + 1) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);
    EXPECT_GT(u32(regs), 0x00020003u) << "a cycle ends it too";
  });
}

TEST_F(ModbusServerTest, AWriteByAnotherPathShowsWithinOnePeriodWhileTheProgramIsPaused) {
  // Remote access, the web API and the debugger write memory without the
  // server knowing, and no cycle ends while the program is paused: the copy
  // a read shares is used for one period at most, whatever age was asked.
  period_ = 40ms;
  ServerOptions options;
  options.freshness = 10s;
  serve(options, [&](Controller& host, ModbusServer&) {
    while (host.programs()[0]->cycles() == 0) std::this_thread::sleep_for(1ms);
    const auto* cycle = host.symbols().find("Main.cycle");
    ASSERT_NE(cycle, nullptr);
    ASSERT_TRUE(host.pauseTasks(1000ms));
    Client c = connect(), d = connect();
    std::uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);  // the copy the others share
    const std::uint32_t written = u32(regs) + 12345;
    const unsigned char bytes[4] = {static_cast<unsigned char>(written), static_cast<unsigned char>(written >> 8),
                                    static_cast<unsigned char>(written >> 16),
                                    static_cast<unsigned char>(written >> 24)};
    ASSERT_EQ(host.symbols().write(*cycle, bytes, 4, true, 0), 4u);
    // One period on, whatever else delays the read: the write shows.
    std::this_thread::sleep_for(period_ + 5ms);
    ASSERT_EQ(modbus_read_registers(d.get(), 0, 2, regs), 2);
    EXPECT_EQ(u32(regs), written) << "a write hidden for longer than one period";
    host.resumeTasks();
  });
}

TEST_F(ModbusServerTest, AnswersExceptions) {
  serve({}, [&](Controller& host, ModbusServer&) {
    Client c = connect();
    std::uint16_t regs[8] = {};
    std::uint8_t bits[8] = {};
    struct Row {
      const char* name;
      std::function<int()> call;
      int code;
    };
    const Row rows[] = {
        {"unmapped holding register", [&] { return modbus_read_registers(c.get(), 100, 1, regs); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"range running past the map", [&] { return modbus_read_registers(c.get(), 3, 3, regs); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"gap in a coil range", [&] { return modbus_read_bits(c.get(), 1, 3, bits); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"unmapped input register", [&] { return modbus_read_input_registers(c.get(), 9, 1, regs); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"coil that is only an input", [&] { return modbus_write_bit(c.get(), 5, 1); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"write running past the map", [&] { return modbus_write_registers(c.get(), 4, 2, regs); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"too many registers", [&] {
           std::uint16_t many[MODBUS_MAX_READ_REGISTERS + 1];
           return modbus_read_registers(c.get(), 0, MODBUS_MAX_READ_REGISTERS + 1, many);
         }, EMBMDATA},
        {"report server id", [&] {
           std::uint8_t id[64];
           return modbus_report_slave_id(c.get(), sizeof id, id) > 0 ? 0 : -1;
         }, 0},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      errno = 0;
      const int rc = row.call();
      if (row.code == 0) {
        EXPECT_GE(rc, 0) << modbus_strerror(errno);
      } else if (row.code == EMBMDATA) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EMBMDATA);  // refused by the client library before sending
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, MODBUS_ENOBASE + row.code) << modbus_strerror(errno);
      }
    }
    // A program that keeps its cycle (as at a breakpoint) is answered busy.
    auto& lock = host.programs()[0]->cycleLock();
    lock.lock();
    std::this_thread::sleep_for(20ms);  // what was copied before is no longer fresh
    EXPECT_EQ(modbus_read_registers(c.get(), 0, 2, regs), -1);
    EXPECT_EQ(errno, MODBUS_ENOBASE + MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    EXPECT_EQ(modbus_read_input_bits(c.get(), 0, 1, bits), -1) << "globals and inputs wait for the cycle too";
    lock.unlock();
    EXPECT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);
  });
}

TEST_F(ModbusServerTest, ServesOnlyItsUnitIdWhenGivenOne) {
  ServerOptions options;
  options.unitId = 5;
  serve(options, [&](Controller&, ModbusServer&) {
    Client c = connect();
    std::uint16_t regs[2] = {};
    modbus_set_slave(c.get(), 1);
    EXPECT_EQ(modbus_read_registers(c.get(), 0, 2, regs), -1);
    EXPECT_EQ(errno, MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET);
    modbus_set_slave(c.get(), 5);
    EXPECT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2);
  });
}

/// A raw TCP connection to the server, for what a well-behaved client never sends.
int rawConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << std::strerror(errno);
  return fd;
}

/// True when the server closes the connection within the time.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(ModbusServerTest, CapsConnectionsClosesIdleOnesAndSurvivesMalformedRequests) {
  ServerOptions options;
  options.limits = ServerOptions::limitsFor(2);
  options.limits.idleTimeout = 300ms;
  serve(options, [&](Controller&, ModbusServer& server) {
    Client a = connect(), b = connect();
    std::uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(a.get(), 0, 2, regs), 2);
    ASSERT_EQ(modbus_read_registers(b.get(), 0, 2, regs), 2);
    const int third = rawConnect(port_);
    EXPECT_TRUE(closedWithin(third, 1000ms)) << "a connection beyond the cap is closed at once";
    close(third);
    EXPECT_EQ(server.clients(), 2u);

    // Idle connections go; a new one is served then.
    a.reset();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(modbus_read_registers(b.get(), 0, 2, regs), -1) << "closed after the idle time";
    b.reset();

    // Garbage, a truncated frame and a frame whose counts lie: the server
    // closes or answers, and serves the next client.
    const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0xff, 0xff, 0x01, 0x10, 0x00, 0x00, 0x00, 0x7b, 0x02};
    const unsigned char truncated[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00};
    for (const auto& frame : {std::string(reinterpret_cast<const char*>(garbage), sizeof garbage),
                              std::string(reinterpret_cast<const char*>(truncated), sizeof truncated)}) {
      const int fd = rawConnect(port_);
      ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
      EXPECT_TRUE(closedWithin(fd, 3000ms));
      close(fd);
    }
    Client d = connect();
    EXPECT_EQ(modbus_read_registers(d.get(), 0, 2, regs), 2);
  });
}

struct CountingSink : Pt::System::LogSink {
  std::atomic<int> records{0};
  void write(const Pt::System::LogRecord& record) override {
    if (record.logger.rfind("kivo.host.modbus", 0) == 0) ++records;
  }
};

/// Installs a sink for the test's span and puts the previous one back.
struct SinkScope {
  SinkScope() : previous(Pt::System::Logger::setSink(sink)) {}
  ~SinkScope() { Pt::System::Logger::setSink(previous); }
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<Pt::System::LogSink> previous;
};

TEST_F(ModbusServerTest, RefusesBeyondTheCapWithoutFloodingTheLog) {
  ServerOptions options;
  options.limits = ServerOptions::limitsFor(2);
  SinkScope log;
  serve(options, [&](Controller&, ModbusServer& server) {
    Client a = connect(), b = connect();
    std::uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(a.get(), 0, 2, regs), 2);
    ASSERT_EQ(modbus_read_registers(b.get(), 0, 2, regs), 2);
    // Two hundred more, held open at once: each is closed at once.
    std::vector<int> extra;
    for (int i = 0; i < 200; ++i) extra.push_back(rawConnect(port_));
    int closed = 0;
    for (int fd : extra) {
      closed += closedWithin(fd, 3000ms) ? 1 : 0;
      close(fd);
    }
    EXPECT_EQ(closed, 200);
    EXPECT_EQ(server.refusedCount(), 200u);
    EXPECT_LE(log.sink->records.load(), 5) << "a burst of refusals, then one record telling how many were left out";
    EXPECT_GE(log.sink->records.load(), 1) << "refusals are logged";
    EXPECT_EQ(modbus_read_registers(a.get(), 0, 2, regs), 2) << "the admitted clients are still served";
    a.reset();
    EXPECT_TRUE([&] {
      for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(5ms))
        if (server.clients() == 1) return true;
      return false;
    }()) << "a slot given back";
    Client c = connect();
    EXPECT_EQ(modbus_read_registers(c.get(), 0, 2, regs), 2) << "is a slot for the next client";
  });
}

TEST_F(ModbusServerTest, WithoutDescriptorsItBacksOffInsteadOfSpinningAndRecovers) {
  SinkScope log;
  serve({}, [&](Controller&, ModbusServer&) {
    acceptFails = true;
    const long before = acceptCalls.load();
    // Connected in the listener's backlog, not taken; libmodbus sends the
    // request and waits for the answer.
    Client waiting(modbus_new_tcp("127.0.0.1", port_));
    modbus_set_response_timeout(waiting.get(), 5, 0);
    ASSERT_EQ(modbus_connect(waiting.get()), 0);
    std::this_thread::sleep_for(1s);  // the span observed, not a synchronisation
    const long calls = acceptCalls.load() - before;
    acceptFails = false;
    // Doubling from 10 ms, at most a second apart: a handful of tries in a
    // second where a spinning loop makes hundreds of thousands.
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 12);
    EXPECT_LE(log.sink->records.load(), 5) << "repeated failures are not logged each time";
    std::uint16_t regs[2] = {};
    EXPECT_EQ(modbus_read_registers(waiting.get(), 0, 2, regs), 2) << "taken and served once descriptors are back";
  });
}

}  // namespace
