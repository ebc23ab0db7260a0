// The Modbus server across an online change: a libmodbus client connected
// before the change stays connected and finds the variables at their new
// places, while the mappings the new application lost answer exception 2;
// the map file is read again with each change, and a change refused leaves
// the served map as it was.
#include "ModbusServer.h"

#include "ChangeOnLoop.h"
#include "LockedStream.h"
#include "ModbusClient.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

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

using kivo::host::modbus::test::Client;
using kivo::host::modbus::test::connect;

constexpr const char* kMap = R"({"variables": [
  {"path": "Main.gone", "table": "holding-registers", "address": 10},
  {"path": "Main.flag", "table": "coils", "address": 0}]})";

std::uint32_t u32(const std::uint16_t* r) { return (std::uint32_t{r[0]} << 16) | r[1]; }

/// The register at address, or the Modbus exception it answered (as
/// libmodbus's errno, EMBXILADD for exception 2) as a negative number.
long readRegister(modbus_t* c, int address) {
  std::uint16_t value = 0;
  if (modbus_read_registers(c, address, 1, &value) != 1) return -errno;
  return value;
}

/// The application before the change, served on a free port with kMap as
/// its map file (a file of this name in the test's temporary folder).
struct Served {
  explicit Served(const std::string& name)
      : mapFile(::testing::TempDir() + name + "-" + std::to_string(::getpid()) + ".json") {
    std::ofstream(mapFile) << kMap;
    ControllerOptions o;
    o.image = KIVO_MODBUS_CHANGE_BEFORE;
    o.period = 1ms;
    host = std::make_unique<Controller>(o, out, err);
    host->load();
    ServerOptions options;
    options.endpoint = Pt::Net::Endpoint("127.0.0.1", 0);
    auto service = std::make_unique<ModbusServerService>(options, mapFile);
    auto* raw = service.get();
    host->addService(std::move(service));
    host->start();
    port = raw->server()->localEndpoint().port();
  }
  ~Served() { std::remove(mapFile.c_str()); }

  const std::string mapFile;
  kivo::host::modbus::test::LockedStream out, err;
  std::unique_ptr<Controller> host;
  int port = 0;
};

TEST(ModbusChangeTest, AClientKeepsItsConnectionAndFindsTheVariablesOfTheNewApplication) {
  Served served("modbus-change-test-map");
  Controller& h = *served.host;
  auto& err = served.err;
  const int port = served.port;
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

    const std::string failure = kivo::host::test::changeOnLoop(h, KIVO_MODBUS_CHANGE_AFTER);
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

  // Each lost mapping is reported once, by name.
  const std::string printed = err.str();
  for (const char* path : {"(Main.gone)", "(Main.flag)"}) {
    SCOPED_TRACE(path);
    const auto first = printed.find(path);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(path, first + 1), std::string::npos) << printed;
  }
}

/// The variables the tests' applications declare.
constexpr const char* kKeptMap = R"({"variables": [
  {"path": "Main.added", "table": "holding-registers", "address": 10},
  {"path": "Main.flag", "table": "coils", "address": 0}]})";

TEST(ModbusChangeTest, TheMapFileIsReadAgainWithAChangeAndARefusedChangeLeavesTheServedMapAsItWas) {
  Served served("modbus-change-map");
  Controller& h = *served.host;
  const std::string& mapFile = served.mapFile;
  auto& err = served.err;
  const int port = served.port;
  // A change on the host's thread; while hold, the test keeps Main's cycle
  // lock, so that the change is refused once the services were told.
  const auto change = [&](const char* image, bool hold) {
    std::string failure;
    std::atomic<bool> done{false};
    if (hold) h.programs()[0]->cycleLock().lock();
    h.loop().post([&] {
      try {
        ApplicationChange c;
        c.image = image;
        c.cycleWait = 100ms;
        h.changeApplication(c);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
    if (hold) h.programs()[0]->cycleLock().unlock();
    return failure;
  };
  const auto coil = [](modbus_t* c) -> long {
    std::uint8_t bit = 0;
    if (modbus_read_bits(c, 0, 1, &bit) != 1) return -errno;
    return bit;
  };
  std::thread driver([&] {
    Client c = connect(port);
    const std::uint16_t kept = 1234;
    ASSERT_EQ(modbus_write_registers(c.get(), 0, 1, &kept), 1);  // Main.kept
    EXPECT_EQ(readRegister(c.get(), 10), 3);                      // Main.gone

    // Edited with the application: register 10 serves the added variable,
    // the coil that the file kept as it was loses its BOOL.
    std::ofstream(mapFile) << kKeptMap;
    EXPECT_EQ(change(KIVO_MODBUS_CHANGE_AFTER, false), "");
    ASSERT_EQ(h.changes(), 1u);
    EXPECT_EQ(readRegister(c.get(), 10), 6);  // Main.added's initial value
    EXPECT_EQ(coil(c.get()), -EMBXILADD);
    EXPECT_EQ(readRegister(c.get(), 0), 1234);
    const std::string printed = err.str();
    EXPECT_NE(printed.find("(Main.flag)"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("(Main.gone)"), std::string::npos) << "no longer in the file: " << printed;

    // Changes back to the first application that are refused: the map file
    // as it reads then takes no effect and nothing more is said.
    const struct {
      const char* what;
      std::string map;  // empty: the file stays
      bool hold;
      std::string reason;
    } rows[] = {
        {"a cycle that does not end, with an entry added", R"({"variables": [
  {"path": "Main.added", "table": "holding-registers", "address": 10},
  {"path": "Main.flag", "table": "coils", "address": 0},
  {"path": "Main.kept", "table": "holding-registers", "address": 20}]})",
         true, "did not end within 100 ms"},
        {"a cycle that does not end", "", true, "did not end within 100 ms"},
        {"a map file that no longer reads", "{\"variables\": [\n  {\"path\": \"Main.kept\",\n   \"table\": holding}]}",
         false, "modbus: " + mapFile + ":3: not valid JSON"},
        {"an added entry whose path the application lacks", R"({"variables": [
  {"path": "Main.added", "table": "holding-registers", "address": 10},
  {"path": "Main.flag", "table": "coils", "address": 0},
  {"path": "Main.nothing", "table": "holding-registers", "address": 30}]})",
         false, "modbus: " + mapFile + ":4: variables[2] (Main.nothing): unknown variable path"},
        {"an edited entry whose type does not fit", R"({"variables": [
  {"path": "Main.added", "table": "holding-registers", "address": 10},
  {"path": "Main.flag", "table": "holding-registers", "address": 0}]})",
         false, "modbus: " + mapFile + ":3: variables[1] (Main.flag): BOOL does not fit holding-registers"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      std::ofstream(mapFile) << (row.map.empty() ? kKeptMap : row.map);
      const std::string said = err.str();
      const std::string failure = change(KIVO_MODBUS_CHANGE_BEFORE, row.hold);
      EXPECT_EQ(failure.rfind("the change is refused: ", 0), 0u) << failure;
      EXPECT_NE(failure.find(row.reason), std::string::npos) << failure;
      EXPECT_EQ(h.changes(), 1u);
      EXPECT_EQ(readRegister(c.get(), 10), 6);
      EXPECT_EQ(readRegister(c.get(), 0), 1234);
      EXPECT_EQ(readRegister(c.get(), 20), -EMBXILADD);
      EXPECT_EQ(coil(c.get()), -EMBXILADD);
      EXPECT_EQ(err.str(), said);
    }

    // Taken with the file as it was: the entry kept in it loses its
    // variable, the coil is a BOOL again.
    std::ofstream(mapFile) << kKeptMap;
    EXPECT_EQ(change(KIVO_MODBUS_CHANGE_BEFORE, false), "");
    EXPECT_EQ(h.changes(), 2u);
    EXPECT_EQ(readRegister(c.get(), 10), -EMBXILADD);
    EXPECT_EQ(coil(c.get()), 0);
    EXPECT_EQ(readRegister(c.get(), 0), 1234);
    h.requestStop();
  });
  EXPECT_EQ(h.run(), 0);
  driver.join();
  const std::string printed = err.str();
  for (const char* path : {"(Main.flag)", "(Main.added)"}) {
    SCOPED_TRACE(path);
    const auto first = printed.find(path);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(path, first + 1), std::string::npos) << printed;
  }
}

}  // namespace
