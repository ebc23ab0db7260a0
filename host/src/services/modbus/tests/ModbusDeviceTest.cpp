// --modbus-device in process: the Demo example polling a fake remote I/O
// device, a libmodbus server in this test that answers, goes silent and
// comes back; and the device file's errors.
#include "ModbusDevices.h"

#include "ChangeOnLoop.h"
#include "LockedStream.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

#include <Pt/System/MainLoop.h>

#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>

#include <modbus/modbus.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kivo::host::modbus;
using kivo::host::Controller;
using kivo::host::ControllerOptions;
using namespace std::chrono_literals;

/// A Modbus TCP device on 127.0.0.1: a libmodbus server with a mapping
/// that answers until told to keep silent.
class FakeDevice {
public:
  FakeDevice() : ctx_(modbus_new_tcp("127.0.0.1", 0)), mapping_(modbus_mapping_new(16, 16, 16, 16)) {
    listener_ = modbus_tcp_listen(ctx_, 4);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDevice() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) close(fd);
    close(listener_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }

  int port() const { return port_; }
  void silent(bool on) { silent_ = on; }
  void with(const std::function<void(modbus_mapping_t&)>& f) {
    std::lock_guard guard(mutex_);
    f(*mapping_);
  }

private:
  void serve() {
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(accept(listener_, nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        modbus_set_socket(ctx_, fds[i].fd);
        const int rc = modbus_receive(ctx_, query);
        if (rc < 0) {
          close(fds[i].fd);
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
        } else if (rc > 0 && !silent_) {
          std::lock_guard guard(mutex_);
          modbus_reply(ctx_, query, rc, mapping_);
        }
      }
    }
  }

  modbus_t* ctx_;
  modbus_mapping_t* mapping_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
  std::mutex mutex_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return check();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ModbusDeviceTest, FeedsInputsTakesOutputsAndReportsASilentDeviceOnceAndItsReturn) {
  FakeDevice device;
  device.with([](modbus_mapping_t& m) {
    m.tab_input_registers[0] = 0x0001;  // .startCount = 65538, high word first
    m.tab_input_registers[1] = 0x0002;
    m.tab_input_bits[0] = 1;
  });
  const std::string file = ::testing::TempDir() + "modbus-device-test-" + std::to_string(::getpid()) + ".json";
  std::ofstream(file) << nlohmann::json{
      {"devices",
       {{{"name", "rack"}, {"host", "127.0.0.1"}, {"port", device.port()}, {"unitId", 1}, {"period", "5ms"},
         {"timeout", "100ms"},
         {"ranges",
          {{{"table", "input-registers"}, {"address", 0},
            {"variables", {{{"path", ".startCount"}, {"fallback", 7}}}}},
           {{"table", "discrete-inputs"}, {"address", 0}, {"variables", {"Main.started"}}},
           {{"table", "holding-registers"}, {"address", 4}, {"variables", {"Main.cycle"}}},
           {{"table", "coils"}, {"address", 2}, {"variables", {"Main.motor.running", "Main.toggle"}}}}}}}}}
                           .dump();

  ControllerOptions o;
  o.image = KIVO_DEMO_IMAGE;
  o.period = 2ms;
  kivo::host::modbus::test::LockedStream out, err;
  Controller host(o, out, err);
  host.load();
  host.addService(std::make_unique<ModbusDeviceService>(std::vector<std::string>{file}));
  const kivo::vm::Symbol* startCount = host.symbols().find(".startCount");
  ASSERT_NE(startCount, nullptr);
  host.start();
  std::thread driver([&] {
    const auto value = [&] {
      std::uint32_t v = 0;
      host.symbols().read(*startCount, reinterpret_cast<unsigned char*>(&v), 4, true, 0);
      return v;
    };
    EXPECT_TRUE(eventually([&] { return value() == 65538; })) << value();
    // Outputs: Main.cycle counts in holding registers 4-5.
    std::uint32_t first = 0;
    EXPECT_TRUE(eventually([&] {
      device.with([&](modbus_mapping_t& m) { first = (std::uint32_t{m.tab_registers[4]} << 16) | m.tab_registers[5]; });
      return first > 0;
    }));
    EXPECT_TRUE(eventually([&] {
      std::uint32_t now = 0;
      device.with([&](modbus_mapping_t& m) { now = (std::uint32_t{m.tab_registers[4]} << 16) | m.tab_registers[5]; });
      return now > first;
    })) << "written every round";

    device.silent(true);
    EXPECT_TRUE(eventually([&] { return out.str().find("[200] modbus device rack: no answer from") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return value() == 7; })) << "the fallback";
    std::this_thread::sleep_for(600ms);  // several retries, no more reports
    EXPECT_EQ(count(out.str(), "modbus device rack: no answer"), 1u) << out.str();
    EXPECT_NE(out.str().find("inputs take their fallbacks"), std::string::npos);

    device.with([](modbus_mapping_t& m) { m.tab_input_registers[1] = 0x0003; });
    device.silent(false);
    EXPECT_TRUE(eventually([&] { return out.str().find("[200] modbus device rack: answering again") != std::string::npos; },
                           10s));
    EXPECT_TRUE(eventually([&] { return value() == 65539; }));
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0);
  driver.join();
  EXPECT_EQ(count(out.str(), "answering again"), 1u) << out.str();
}

TEST(ModbusDeviceTest, DeviceFileErrorsNameTheEntry) {
  ControllerOptions o;
  o.image = KIVO_DEMO_IMAGE;
  std::ostringstream out, err;
  Controller host(o, out, err);
  host.load();
  const std::vector<LocatedVariable> located{{"Main.started", "%IX0.0", "BOOL"}};
  const auto device = [](const std::string& ranges) {
    return R"({"devices": [{"name": "d", "host": "127.0.0.1", "ranges": )" + ranges + "}]}";
  };
  struct Row {
    std::string json;
    const char* error;
  };
  const Row rows[] = {
      {R"({"devices": {}})", "an array 'devices'"},
      {R"({"devices": [{"name": "d", "ranges": []}]})", "'host' must be"},
      {R"({"devices": [{"name": "d", "host": "h", "port": 70000, "ranges": []}]})", "'port' must be a number"},
      {R"({"devices": [{"name": "d", "host": "h", "period": "soon", "ranges": []}]})", "'period'"},
      {device("[]"), "at least one range"},
      {device(R"([{"table": "coils", "variables": ["Main.nothing"]}])"), "(Main.nothing): unknown variable path"},
      {device(R"([{"table": "coils", "variables": ["%QX0.0"]}])"), "no located variable at %QX0.0"},
      {device(R"([{"table": "input-registers", "variables": ["Main.toggle"]}])"), "BOOL does not fit"},
      {device(R"([{"table": "input-registers", "direction": "write", "variables": ["Main.cycle"]}])"),
       "input-registers cannot be written"},
      {device(R"([{"table": "coils", "variables": [{"path": "Main.toggle", "fallback": true}]}])"),
       "only inputs have a fallback"},
      {device(R"([{"table": "input-registers", "variables": [{"path": "Main.cycle", "fallback": -1}]}])"),
       "fallback"},
      {device(R"([{"table": "input-registers", "variables": [)" + [] {
         std::string many;
         for (int i = 0; i < 63; ++i) many += std::string(i ? "," : "") + "\"Main.cycle\"";
         return many;
       }() + "]}]"),
       "more than one request carries (125)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    try {
      auto devices = readDevices(nlohmann::json::parse(row.json), "dev.json", located);
      resolveDevices(devices, host.symbols());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("dev.json", 0), 0u) << e.what();
    }
  }
  auto devices = readDevices(nlohmann::json::parse(device(R"([{"table": "discrete-inputs", "variables": ["%IX0.0"]}])")),
                             "dev.json", located);
  resolveDevices(devices, host.symbols());
  EXPECT_EQ(devices[0].ranges[0].variables[0].entry.path, "Main.started");
}

}  // namespace

namespace {


/// A 16-bit variable of the running application, read on the host's
/// thread, where the application cannot change meanwhile; -100000 when it
/// has no such variable.
long readOnHostThread(Controller& host, const char* path) {
  std::promise<long> result;
  host.loop().post([&] {
    const kivo::vm::Symbol* symbol = host.symbols().find(path);
    std::int16_t v = -1;
    if (symbol == nullptr || host.symbols().read(*symbol, reinterpret_cast<unsigned char*>(&v), 2, true, 0) != 2)
      result.set_value(-100000);
    else
      result.set_value(v);
  });
  return result.get_future().get();
}

TEST(ModbusDeviceTest, PollingFollowsAnApplicationChangeAndLeavesOutTheVariablesItLost) {
  FakeDevice device;
  device.with([](modbus_mapping_t& m) {
    m.tab_input_registers[0] = 41;  // Main.moved
    m.tab_input_registers[1] = 5;   // Main.gone
    m.tab_input_bits[0] = 1;        // Main.flag
  });
  const std::string file = ::testing::TempDir() + "modbus-device-change-" + std::to_string(::getpid()) + ".json";
  std::ofstream(file) << nlohmann::json{
      {"devices",
       {{{"name", "rack"}, {"host", "127.0.0.1"}, {"port", device.port()}, {"period", "2ms"}, {"timeout", "500ms"},
         {"ranges",
          {{{"table", "input-registers"}, {"address", 0}, {"variables", {"Main.moved", "Main.gone"}}},
           {{"table", "discrete-inputs"}, {"address", 0}, {"variables", {"Main.flag"}}},
           {{"table", "holding-registers"}, {"address", 0}, {"variables", {"Main.cycle"}}}}}}}}}
                           .dump();
  ControllerOptions o;
  o.image = KIVO_MODBUS_CHANGE_BEFORE;
  o.period = 1ms;
  kivo::host::modbus::test::LockedStream out, err;
  Controller host(o, out, err);
  host.load();
  host.addService(std::make_unique<ModbusDeviceService>(std::vector<std::string>{file}));
  host.start();
  const auto value = [&](const char* path) { return readOnHostThread(host, path); };
  const auto written = [&] {
    std::uint32_t v = 0;
    device.with([&](modbus_mapping_t& m) { v = (std::uint32_t{m.tab_registers[0]} << 16) | m.tab_registers[1]; });
    return v;
  };
  std::thread driver([&] {
    EXPECT_TRUE(eventually([&] { return value("Main.moved") == 41 && value("Main.gone") == 5; }));
    EXPECT_TRUE(eventually([&] { return written() > 0; }));
    EXPECT_EQ(kivo::host::test::changeOnLoop(host, KIVO_MODBUS_CHANGE_AFTER), "");
    const std::uint32_t before = written();
    device.with([](modbus_mapping_t& m) { m.tab_input_registers[0] = 42; });
    EXPECT_TRUE(eventually([&] { return value("Main.moved") == 42; })) << value("Main.moved");
    EXPECT_TRUE(eventually([&] { return written() > before; })) << "the outputs go on";
    EXPECT_EQ(value("Main.flag"), 0) << "an INT now: not fed from a discrete input";
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0);
  driver.join();
  std::remove(file.c_str());
  const std::string printed = err.str();
  for (const char* path : {"(Main.gone)", "(Main.flag)"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(count(printed, path), 1u) << printed;
  }
  EXPECT_EQ(count(out.str(), "no answer"), 0u) << "the device's connection stayed up";
}

TEST(ModbusDeviceTest, TheDeviceFilesAreReadAgainWithAChangeAndARefusedChangeLeavesThePollingAsItWas) {
  FakeDevice device;
  device.with([](modbus_mapping_t& m) {
    m.tab_input_registers[0] = 41;
    m.tab_input_registers[1] = 99;
  });
  const std::string file = ::testing::TempDir() + "modbus-device-files-" + std::to_string(::getpid()) + ".json";
  const auto rack = [&](const nlohmann::json& ranges) {
    return nlohmann::json{{"name", "rack"}, {"host", "127.0.0.1"}, {"port", device.port()}, {"period", "2ms"},
                          {"timeout", "500ms"}, {"ranges", ranges}};
  };
  const auto write = [&](const nlohmann::json& devices) {
    nlohmann::json document = nlohmann::json::object();
    document["devices"] = devices;
    std::ofstream(file) << document.dump();
  };
  write(nlohmann::json::array(
      {rack({{{"table", "input-registers"}, {"address", 0}, {"variables", {"%QW1"}}},  // Main.moved
             {{"table", "discrete-inputs"}, {"address", 0}, {"variables", {"Main.flag"}}}})}));
  // Edited for the second application: the same ranges, the register now
  // for the variable at %QW6 there, and a second device.
  auto rack2 = rack({{{"table", "input-registers"}, {"address", 1}, {"variables", {"Main.kept"}}}});
  rack2["name"] = "rack2";
  const nlohmann::json edited = nlohmann::json::array(
      {rack({{{"table", "input-registers"}, {"address", 0}, {"variables", {"%QW6"}}},
             {{"table", "discrete-inputs"}, {"address", 0}, {"variables", {"Main.flag"}}}}),
       rack2});

  ControllerOptions o;
  o.image = KIVO_MODBUS_CHANGE_BEFORE;
  o.period = 1ms;
  kivo::host::modbus::test::LockedStream out, err;
  Controller host(o, out, err);
  host.load();
  host.addService(std::make_unique<ModbusDeviceService>(std::vector<std::string>{file}));
  host.start();
  const auto value = [&](const char* path) { return readOnHostThread(host, path); };
  const auto change = [&](const char* image, bool hold) {
    std::string failure;
    std::promise<void> done;
    if (hold) host.programs()[0]->cycleLock().lock();
    host.loop().post([&] {
      try {
        kivo::host::ApplicationChange c;
        c.image = image;
        c.cycleWait = 100ms;
        host.changeApplication(c);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done.set_value();
    });
    done.get_future().get();
    if (hold) host.programs()[0]->cycleLock().unlock();
    return failure;
  };
  std::thread driver([&] {
    EXPECT_TRUE(eventually([&] { return value("Main.moved") == 41; }));
    write(edited);
    EXPECT_EQ(change(KIVO_MODBUS_CHANGE_AFTER, false), "");
    EXPECT_TRUE(eventually([&] { return value("Main.added") == 41 && value("Main.kept") == 99; }))
        << value("Main.added") << " " << value("Main.kept");
    device.with([](modbus_mapping_t& m) { m.tab_input_registers[0] = 43; });
    EXPECT_TRUE(eventually([&] { return value("Main.added") == 43; }));
    EXPECT_EQ(value("Main.moved"), 41) << "kept by the change, no longer fed";
    EXPECT_EQ(value("Main.flag"), 0) << "an INT now: not fed from a discrete input";

    // Changes back to the first application that are refused, each with
    // the first range's variable edited: nothing of the files takes effect.
    const struct {
      const char* what;
      const char* variable;
      bool hold;
      std::string reason;
    } rows[] = {
        {"a cycle that does not end", "Main.moved", true, "did not end within 100 ms"},
        {"a location the application lacks", "%QW9", false,
         "modbus device: " + file + ":1: devices[0].ranges[0].variables[0]: no located variable at %QW9"},
    };
    std::uint16_t next = 44;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      nlohmann::json files = edited;
      files[0]["ranges"][0]["variables"][0] = row.variable;
      write(files);
      const std::string said = err.str();
      const std::string failure = change(KIVO_MODBUS_CHANGE_BEFORE, row.hold);
      EXPECT_EQ(failure.rfind("the change is refused: ", 0), 0u) << failure;
      EXPECT_NE(failure.find(row.reason), std::string::npos) << failure;
      EXPECT_EQ(host.changes(), 1u);
      device.with([&](modbus_mapping_t& m) { m.tab_input_registers[0] = next; });
      EXPECT_TRUE(eventually([&] { return value("Main.added") == next; })) << "polled on as before";
      EXPECT_EQ(value("Main.moved"), 41);
      EXPECT_EQ(err.str(), said);
      ++next;
    }
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0);
  driver.join();
  std::remove(file.c_str());
  EXPECT_EQ(count(err.str(), "(Main.flag)"), 1u) << err.str();
  EXPECT_EQ(count(out.str(), "no answer"), 0u) << out.str();
}

}  // namespace
