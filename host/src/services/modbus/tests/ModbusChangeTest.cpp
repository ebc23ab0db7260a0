// The Modbus server across an online change: a libmodbus client connected
// before the change stays connected and finds the variables at their new
// places, while the mappings the new application lost answer exception 2.
#include "ModbusServer.h"

#include "LockedStream.h"

#include <kivo/host/Controller.h>

#include <Pt/System/MainLoop.h>

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace kivo::host::modbus;
using kivo::host::ApplicationChange;
using kivo::host::Controller;
using kivo::host::ControllerOptions;
using namespace std::chrono_literals;

struct ContextFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Client = std::unique_ptr<modbus_t, ContextFree>;

constexpr const char* kMap = R"({"variables": [
  {"path": "Main.gone", "table": "holding-registers", "address": 10},
  {"path": "Main.flag", "table": "coils", "address": 0}]})";

Client connect(int port) {
  Client c(modbus_new_tcp("127.0.0.1", port));
  modbus_set_response_timeout(c.get(), 2, 0);
  if (modbus_connect(c.get()) != 0) ADD_FAILURE() << "connect: " << modbus_strerror(errno);
  return c;
}

std::uint32_t u32(const std::uint16_t* r) { return (std::uint32_t{r[0]} << 16) | r[1]; }

/// The register at address, or the Modbus exception it answered (as
/// libmodbus's errno, EMBXILADD for exception 2) as a negative number.
long readRegister(modbus_t* c, int address) {
  std::uint16_t value = 0;
  if (modbus_read_registers(c, address, 1, &value) != 1) return -errno;
  return value;
}

TEST(ModbusChangeTest, AClientKeepsItsConnectionAndFindsTheVariablesOfTheNewApplication) {
  const std::string mapFile = ::testing::TempDir() + "modbus-change-test-map-" + std::to_string(::getpid()) + ".json";
  std::ofstream(mapFile) << kMap;
  ControllerOptions o;
  o.image = KIVO_MODBUS_CHANGE_BEFORE;
  o.period = 1ms;
  kivo::host::modbus::test::LockedStream out, err;
  Controller h(o, out, err);
  h.load();
  ServerOptions options;
  options.endpoint = Pt::Net::Endpoint("127.0.0.1", 0);
  auto service = std::make_unique<ModbusServerService>(options, mapFile);
  auto* raw = service.get();
  h.addService(std::move(service));
  h.start();
  const int port = raw->server()->localEndpoint().port();
  std::thread driver([&] {
    Client c = connect(port);
    EXPECT_EQ(readRegister(c.get(), 10), 3);  // Main.gone
    std::uint8_t flag = 1;
    EXPECT_EQ(modbus_read_bits(c.get(), 0, 1, &flag), 1);
    const std::uint16_t values[2] = {1234, 77};
    ASSERT_EQ(modbus_write_registers(c.get(), 0, 2, values), 2);  // Main.kept, Main.moved
    std::uint16_t cycle[2] = {};
    ASSERT_EQ(modbus_read_registers(c.get(), 2048, 2, cycle), 2);
    const std::uint32_t before = u32(cycle);

    // A second client reads all through the change: it is held during the
    // switch, never refused, and finds the kept value on either side.
    std::atomic<bool> changed{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread reader([&] {
      Client r = connect(port);
      do {
        const long value = readRegister(r.get(), 0);
        if (value != 1234) {
          ADD_FAILURE() << "a read across the change answered " << value;
          ++wrong;
        }
        ++reads;
      } while (!changed || reads < 10);
    });
    while (reads < 5) std::this_thread::sleep_for(1ms);

    std::string failure;
    std::atomic<bool> done{false};
    h.loop().post([&] {
      try {
        ApplicationChange change;
        change.image = KIVO_MODBUS_CHANGE_AFTER;
        h.changeApplication(change);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
    changed = true;
    reader.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(h.changes(), 1u);

    // The same connection: the kept and moved values at their new places,
    // the added one, the cycle counted on.
    const struct {
      int address;
      long expected;
    } rows[] = {
        {0, 1234},                // kept in place
        {5, 77},                  // moved from 1
        {6, 6},                   // added, with its initial value
        {1, -EMBXILADD},          // where the moved one was: now unmapped
        {2, -EMBXILADD},          // its located variable dropped
        {10, -EMBXILADD},         // the map file's path is gone
    };
    for (const auto& row : rows) {
      SCOPED_TRACE("holding register " + std::to_string(row.address));
      EXPECT_EQ(readRegister(c.get(), row.address), row.expected);
    }
    EXPECT_EQ(modbus_read_bits(c.get(), 0, 1, &flag), -1);  // Main.flag, an INT now, fits no coil
    EXPECT_EQ(errno, EMBXILADD);
    const std::uint16_t gone = 9;
    EXPECT_EQ(modbus_write_registers(c.get(), 10, 1, &gone), -1);
    EXPECT_EQ(errno, EMBXILADD);
    ASSERT_EQ(modbus_read_registers(c.get(), 2048, 2, cycle), 2);
    EXPECT_GT(u32(cycle), before);
    // A range across a lost mapping is refused whole; the others are served.
    std::uint16_t range[2] = {};
    EXPECT_EQ(modbus_read_registers(c.get(), 0, 2, range), -1);
    EXPECT_EQ(errno, EMBXILADD);
    ASSERT_EQ(modbus_read_registers(c.get(), 5, 2, range), 2);
    EXPECT_EQ(range[0], 77);
    EXPECT_EQ(range[1], 6);
    h.requestStop();
  });
  EXPECT_EQ(h.run(), 0);
  driver.join();
  std::remove(mapFile.c_str());

  // Each lost mapping is reported once, by name.
  const std::string printed = err.str();
  for (const char* path : {"(Main.gone)", "(Main.flag)"}) {
    SCOPED_TRACE(path);
    const auto first = printed.find(path);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(path, first + 1), std::string::npos) << printed;
  }
}

}  // namespace
