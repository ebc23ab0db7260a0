// kivo-run --serve in process: the remote access service on a host that
// runs the Demo example, driven by the client library from another thread
// while the host's own thread runs its loop.
#include "GaService.h"

#include "ChangeOnLoop.h"

#include <kivo/host/Controller.h>

#include <kivo/ga/client/KivoGaClient.h>

#include <Pt/Net/TcpSocket.h>
#include <Pt/System/MainLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kivo::host::GaService;
using kivo::host::Controller;
using kivo::host::ControllerOptions;
using namespace std::chrono_literals;

struct ClientCloser {
  void operator()(KivoGaClientTag* client) const { KivoGaClient_close(client); }
};
using Client = std::unique_ptr<KivoGaClientTag, ClientCloser>;

std::uint32_t u32(const void* at) {
  std::uint32_t v = 0;
  if (at != nullptr) std::memcpy(&v, at, 4);
  return v;
}

int servedPort = 0;  // of the last serveDemo

/// Runs the Demo example serving on host:0, calls body with a client on
/// another thread, and stops the host when it returns. The port is taken
/// from what the service prints.
void serveDemo(const std::string& host, const std::function<void(Controller&, KivoGaClientTag*)>& body,
               std::string* err = nullptr, int maxClients = 64) {
  ControllerOptions options;
  options.image = KIVO_DEMO_IMAGE;
  options.period = 2ms;
  std::ostringstream out, errors;
  Controller h(options, out, errors);
  h.load();
  h.addService(std::make_unique<GaService>(Pt::Net::Endpoint(host, 0), maxClients));
  h.start();
  std::smatch port;
  const std::string printed = errors.str();
  ASSERT_TRUE(std::regex_search(printed, port, std::regex("remote access on .*:(\\d+)"))) << printed;
  servedPort = std::stoi(port[1]);
  std::thread driver([&] {
    Client client(KivoGaClient_open("127.0.0.1", servedPort));
    if (client) body(h, client.get());
    else ADD_FAILURE() << "no client";
    client.reset();
    h.requestStop();
  });
  EXPECT_EQ(h.run(), 0);
  driver.join();
  if (err != nullptr) *err = errors.str();
}

TEST(GaServiceTest, ServesTheRunningProgramsAndPausesThem) {
  serveDemo("127.0.0.1", [](Controller& host, KivoGaClientTag* c) {
    KivoGaMemInfo_t cycle{};
    ASSERT_TRUE(KivoGaClient_find(c, "Main.cycle", &cycle, nullptr));
    EXPECT_EQ(KivoGaClient_deviceStatus(c), KivoGaDevice_Running);
    const std::uint32_t first = u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4));
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), first);

    ASSERT_EQ(KivoGaClient_stop(c), KivoGaError_None);
    EXPECT_TRUE(host.tasksPaused());
    EXPECT_EQ(KivoGaClient_deviceStatus(c), KivoGaDevice_Stopped);
    const std::uint32_t value = 4000000;
    EXPECT_EQ(KivoGaClient_write(c, cycle.memoryBase, cycle.offset, &value, 4), 4);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), value) << "paused, memory kept";

    ASSERT_EQ(KivoGaClient_start(c), KivoGaError_None);
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), value) << "counts on from the write";
  });
}

TEST(GaServiceTest, AProgramThatKeepsItsCycleIsRefusedWhileGlobalsAreServed) {
  serveDemo("127.0.0.1", [](Controller& host, KivoGaClientTag* c) {
    KivoGaMemInfo_t cycle{}, total{};
    ASSERT_TRUE(KivoGaClient_find(c, "Main.cycle", &cycle, nullptr));
    ASSERT_TRUE(KivoGaClient_find(c, ".gTotalCycles", &total, nullptr));
    host.programs().front()->cycleLock().lock();  // as a program standing at a breakpoint
    EXPECT_NE(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4), nullptr);
    EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_Refused);
    EXPECT_NE(KivoGaClient_read(c, total.memoryBase, total.offset, 8), nullptr);
    EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_None);
    // A stop request does not wait for the held cycle: it is answered
    // within the server's bound and the pause holds.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(KivoGaClient_stop(c), KivoGaError_None);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(host.tasksPaused());
    EXPECT_EQ(KivoGaClient_deviceStatus(c), KivoGaDevice_Stopped);
    host.programs().front()->cycleLock().unlock();
    const std::uint32_t paused = u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4));
    EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_None);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), paused) << "no cycle while paused";
    ASSERT_EQ(KivoGaClient_start(c), KivoGaError_None);
  });
}

std::uint64_t u64(const void* at) {
  std::uint64_t v = 0;
  if (at != nullptr) std::memcpy(&v, at, 8);
  return v;
}

TEST(GaServiceTest, ServesTheTaskStatisticsReadOnlyAfterThePrograms) {
  serveDemo("127.0.0.1", [](Controller& host, KivoGaClientTag* c) {
    KivoGaMemInfo_t cycles{}, record{}, execMax{}, cycle{};
    KivoGaVariable_DataType type{};
    ASSERT_TRUE(KivoGaClient_find(c, "__tasks.Main.cycles", &cycles, &type));
    EXPECT_EQ(type, KivoGaType_ULINT);
    ASSERT_TRUE(KivoGaClient_find(c, "__tasks.main.EXECMAX", &execMax, &type));
    EXPECT_EQ(type, KivoGaType_TIME);
    ASSERT_TRUE(KivoGaClient_find(c, "__tasks.Main", &record, nullptr));
    ASSERT_TRUE(KivoGaClient_find(c, "Main.cycle", &cycle, nullptr));
    EXPECT_EQ(cycle.memoryBase, 0u);  // the program keeps its section
    EXPECT_EQ(cycles.memoryBase, host.programs().size());
    EXPECT_EQ(record.size, 112u);

    const std::uint64_t first = u64(KivoGaClient_read(c, cycles.memoryBase, cycles.offset, 8));
    EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_None);
    EXPECT_GT(first, 0u);
    std::this_thread::sleep_for(30ms);
    const std::uint64_t later = u64(KivoGaClient_read(c, cycles.memoryBase, cycles.offset, 8));
    EXPECT_GT(later, first);
    EXPECT_LE(later, host.programs().front()->statistics().snapshot().cycles);
    EXPECT_GT(u64(KivoGaClient_read(c, execMax.memoryBase, execMax.offset, 8)), 0u);

    // A write, alone or in a block beside a program's variable, is refused
    // whole.
    const std::uint64_t forged = 1;
    EXPECT_EQ(KivoGaClient_write(c, cycles.memoryBase, cycles.offset, &forged, 8), 0) << "refused, not written";
    EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_Refused);
    ASSERT_EQ(KivoGaClient_stop(c), KivoGaError_None);
    const std::uint32_t before = u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4));
    const std::uint32_t set = before + 1000;
    ASSERT_EQ(KivoGaClient_set(c, cycle.memoryBase, cycle.offset, &set, 4), 4);
    ASSERT_EQ(KivoGaClient_set(c, cycles.memoryBase, cycles.offset, &forged, 8), 8);
    KivoGaMemInfoList_t* list = KivoGaMemInfoList_create();
    for (const KivoGaMemInfo_t* range : {&cycle, &cycles}) {
      KivoGaMemInfo_t* owned = KivoGaMemInfo_create();
      *owned = *range;
      KivoGaMemInfoList_add(list, owned);  // the list's from now on
    }
    KivoGaClient_synch(c, list, false);
    EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_Refused);
    KivoGaMemInfoList_destroy(list);
    EXPECT_EQ(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), before);
    EXPECT_GE(u64(KivoGaClient_read(c, cycles.memoryBase, cycles.offset, 8)), later);
    ASSERT_EQ(KivoGaClient_start(c), KivoGaError_None);
  });
}

TEST(GaServiceTest, WarnsWhenOtherMachinesCanReachIt) {
  std::string err;
  serveDemo("0.0.0.0", [](Controller&, KivoGaClientTag* c) { EXPECT_STREQ(KivoGaClient_deviceName(c), "kivo-run"); },
            &err);
  EXPECT_NE(err.find("warning: remote access on 0.0.0.0:"), std::string::npos) << err;
  EXPECT_NE(err.find("no authentication"), std::string::npos);

  serveDemo("127.0.0.1", [](Controller&, KivoGaClientTag*) {}, &err);
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;
}

TEST(GaServiceTest, ClientsBeyondTheCapAreDisconnectedWhileCyclesGoOn) {
  serveDemo(
      "127.0.0.1",
      [](Controller&, KivoGaClientTag* c) {
        KivoGaMemInfo_t cycle{};
        ASSERT_TRUE(KivoGaClient_find(c, "Main.cycle", &cycle, nullptr));
        const std::uint32_t first = u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4));
        std::vector<std::unique_ptr<Pt::Net::TcpSocket>> extra;
        int closed = 0;
        for (int i = 0; i < 200; ++i) {
          auto socket = std::make_unique<Pt::Net::TcpSocket>();
          socket->setTimeout(3000);
          socket->connect(Pt::Net::Endpoint("127.0.0.1", static_cast<std::uint16_t>(servedPort)));
          char byte = 0;
          try {
            closed += socket->read(&byte, 1) == 0 ? 1 : 0;
          } catch (const std::exception&) {
            ++closed;  // reset rather than closed
          }
          extra.push_back(std::move(socket));
        }
        EXPECT_EQ(closed, 200);
        EXPECT_GT(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), first) << "cycles went on";
        EXPECT_EQ(KivoGaClient_lastExchange(c), KivoGaError_None) << "the client within the cap is served";
      },
      nullptr, 1);
}

TEST(GaServiceTest, MaxClientsIsAnOptionOfTheService) {
  const kivo::host::ServiceType type = kivo::host::remoteAccessServiceType();
  const kivo::host::ServiceOption* option = nullptr;
  for (const auto& o : type.options)
    if (o.name == "serve-max-clients") option = &o;
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->defaultValue, "64");
  for (const char* bad : {"0", "-3", "abc", "12x", "", "99999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(option->check(bad), std::invalid_argument);
  }
  EXPECT_NO_THROW(option->check("1"));
  kivo::host::ServiceSettings settings;
  settings.add("serve", "127.0.0.1:0");
  settings.add("serve-max-clients", "3");
  EXPECT_NE(type.create(settings), nullptr);
}

}  // namespace

namespace {

TEST(GaServiceTest, AClientStaysConnectedAcrossAnApplicationChangeAndReadsTheNewVariables) {
  ControllerOptions options;
  options.image = KIVO_CHANGE_BEFORE;
  options.period = 1ms;
  std::ostringstream out, errors;
  Controller h(options, out, errors);
  h.load();
  h.addService(std::make_unique<GaService>(Pt::Net::Endpoint("127.0.0.1", 0)));
  h.start();
  std::smatch port;
  const std::string printed = errors.str();
  ASSERT_TRUE(std::regex_search(printed, port, std::regex("remote access on .*:(\\d+)"))) << printed;
  std::thread driver([&] {
    Client client(KivoGaClient_open("127.0.0.1", std::stoi(port[1])));
    ASSERT_TRUE(client);
    KivoGaClientTag* c = client.get();
    KivoGaMemInfo_t edits{}, gone{}, cycle{};
    EXPECT_FALSE(KivoGaClient_find(c, "Main.edits", &edits, nullptr));
    ASSERT_TRUE(KivoGaClient_find(c, "Main.gone", &gone, nullptr));
    // The change runs on the host's own thread, between two of its events.
    EXPECT_EQ(kivo::host::test::changeOnLoop(h, KIVO_CHANGE_AFTER), "");
    EXPECT_TRUE(KivoGaClient_isConnected(c));
    // The same connection downloads the new image and reads the new variable.
    ASSERT_EQ(KivoGaClient_reload(c), 0);
    EXPECT_FALSE(KivoGaClient_find(c, "Main.gone", &gone, nullptr));
    ASSERT_TRUE(KivoGaClient_find(c, "Main.edits", &edits, nullptr));
    ASSERT_TRUE(KivoGaClient_find(c, "Main.cycle", &cycle, nullptr));
    const auto first = u32(KivoGaClient_read(c, edits.memoryBase, edits.offset, 4));
    std::this_thread::sleep_for(20ms);
    EXPECT_GT(u32(KivoGaClient_read(c, edits.memoryBase, edits.offset, 4)), first);
    EXPECT_GT(u32(KivoGaClient_read(c, cycle.memoryBase, cycle.offset, 4)), first);  // counted on from before
    client.reset();
    h.requestStop();
  });
  EXPECT_EQ(h.run(), 0);
  driver.join();
}

}  // namespace
