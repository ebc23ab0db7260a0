// The PLC input and output stations, loaded as the host loads them, against
// a simulated controller.
#include <zun/core/Host.h>

#include <zun/core/Message.h>
#include <zun/core/ProcessStation.h>
#include <zun/core/Signal.h>

#include <Pt/System/Thread.h>

#include "PlcFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zun::kivo::test;
using testing::ElementsAre;
using testing::Each;
using zun::core::Host;
using zun::core::ProcessStation;

class PlcStationsTest : public testing::Test {
protected:
  PlcStationsTest() { prepare(host); }

  static void prepare(Host& h) {
    h.loadPlugin(ZUN_KIVO_PLUGIN);
    h.setRealTime(false);
    h.setEventRate(10);
  }

  ProcessStation& input(Host& h, const std::string& name, const std::string& server, const std::string& port) {
    ProcessStation& s = h.addStation("Zu.Kivo.In", name);
    h.setProperty(s, "server", server);
    h.setProperty(s, "port", port);
    return s;
  }

  ProcessStation& output(Host& h, const std::string& name, const std::string& port,
                         const std::vector<std::string>& map) {
    ProcessStation& s = h.addStation("Zu.Kivo.Out", name);
    h.setProperty(s, "server", std::string("127.0.0.1"));
    h.setProperty(s, "port", port);
    for (const std::string& entry : map) h.setProperty(s, "signalTypeMap", entry);
    return s;
  }

  void variable(Host& h, ProcessStation& station, unsigned id, const zun::core::SignalSettings& s, const std::string& path) {
    h.setProperty(h.addSignal("Zu.Sig.Kivo", station, id, s), "variable", path);
  }

  /// Runs events until the newest recorded sample of signal id is value.
  static bool arrives(Host& h, unsigned id, double value) {
    return eventually([&] {
      h.runEvents(1);
      return !h.recorded(id).empty() && h.recorded(id).back() == value;
    });
  }

  Host host;
};

TEST_F(PlcStationsTest, InputStationFeedsEverySampleWithTheLatestValues) {
  Plc plc;
  plc.set<std::int16_t>(kGlobal, kInt, -1234);
  plc.set<double>(kGlobal, kLreal, 2.5);
  plc.set<float>(kGlobal, kReal, -0.75f);
  plc.set<std::uint8_t>(kGlobal, kBool, 1);
  plc.set<std::int32_t>(kMain, kCounter, 77);
  ProcessStation& in = input(host, "in", "${PLC}", plc.port());
  host.setHostProperty("PLC", "127.0.0.1");
  // 40 Hz at 10 events a second: blocks of four samples.
  variable(host, in, 1, settings("int", zun::core::kInt16, 40), ".gInt");
  variable(host, in, 2, settings("lreal", zun::core::kDouble, 40), ".GLREAL");
  variable(host, in, 3, settings("real", zun::core::kFloat, 40), ".gReal");
  variable(host, in, 4, settings("flag", zun::core::kBool, 40), ".gBool");
  variable(host, in, 5, settings("counter", zun::core::kInt32, 40), "Main.counter");
  host.initialize();
  host.start();
  ASSERT_TRUE(arrives(host, 5, 77));
  const std::size_t n = host.recorded(5).size();
  ASSERT_EQ(n % 4, 0u);
  auto lastBlock = [&](unsigned id) {
    const auto& all = host.recorded(id);
    return std::vector<double>(all.end() - 4, all.end());
  };
  EXPECT_THAT(lastBlock(1), Each(-1234.0));
  EXPECT_THAT(lastBlock(2), Each(2.5));
  EXPECT_THAT(lastBlock(3), Each(-0.75));
  EXPECT_THAT(lastBlock(4), Each(1.0));
  EXPECT_THAT(lastBlock(5), Each(77.0));

  plc.set<std::int32_t>(kMain, kCounter, -5);
  EXPECT_TRUE(arrives(host, 5, -5));
  host.stop();
  const std::size_t reads = plc.requests(1);
  Pt::System::Thread::sleep(30);
  EXPECT_EQ(plc.requests(1), reads) << "the reader stops with the station";
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(PlcStationsTest, StationsShareAConnectionPerServerTextAndPortNumber) {
  Plc plc;
  plc.set<std::int32_t>(kGlobal, kDint, 11);
  Host second, third;
  prepare(second);
  prepare(third);
  variable(host, input(host, "a", "127.0.0.1", plc.port()), 1, settings("a", zun::core::kInt32), ".gDint");
  // The same number, written differently: the same connection.
  variable(second, input(second, "b", "127.0.0.1", "  " + plc.port() + " (plc)"), 1, settings("b", zun::core::kInt32),
           ".gDint");
  // The same host by another name: a connection of its own.
  variable(third, input(third, "c", "localhost", plc.port()), 1, settings("c", zun::core::kInt32), ".gDint");
  host.initialize();
  second.initialize();
  EXPECT_EQ(plc.controller->connections(), 1);
  third.initialize();
  EXPECT_EQ(plc.controller->connections(), 2);

  // The connection stays open until its last station closes it.
  host.deinitialize();
  second.start();
  EXPECT_TRUE(arrives(second, 1, 11));
  second.stop();
  EXPECT_EQ(plc.controller->served(), 0);
  second.deinitialize();
  third.deinitialize();
  EXPECT_TRUE(eventually([&] { return plc.controller->served() == 2; }));
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(second.messages().empty());
}

TEST_F(PlcStationsTest, UnreachableServerOrUnreadablePortIsReportedOnce) {
  const std::string dead = std::to_string(deadPort());
  struct Row {
    const char* name;
    std::string port;
  };
  for (const Row& row : {Row{"nothing listens", dead}, Row{"no number", "plc"}, Row{"beyond 65535", "70000"},
                         Row{"negative", "-1"}}) {
    SCOPED_TRACE(row.name);
    Host h;
    prepare(h);
    ProcessStation& in = input(h, "in", "127.0.0.1", row.port);
    variable(h, in, 1, settings("v", zun::core::kInt32, 20), ".gDint");
    h.initialize();
    h.start();
    h.runEvents(2);
    EXPECT_THAT(texts(h), ElementsAre("in: Connecting to 127.0.0.1:" + row.port + " failed!"));
    EXPECT_EQ(h.messages().at(0).type(), 2u);
    EXPECT_THAT(h.recorded(1), testing::IsEmpty()) << "an inert station produces no samples";
    h.stop();
  }
}

TEST_F(PlcStationsTest, UnknownVariablesAreEachReportedAndCloseTheConnection) {
  Plc plc;
  ProcessStation& in = input(host, "in", "127.0.0.1", plc.port());
  variable(host, in, 1, settings("a", zun::core::kInt32), ".gNothing");
  variable(host, in, 2, settings("b", zun::core::kInt32), ".gDint");
  variable(host, in, 3, settings("c", zun::core::kInt32), "Main");
  host.initialize();
  EXPECT_THAT(texts(host), ElementsAre("Variable '.gNothing' not found", "Variable 'Main' not found"));
  EXPECT_TRUE(eventually([&] { return plc.controller->served() == 1; })) << "the connection is closed";
  host.start();
  host.runEvents(2);
  EXPECT_THAT(host.recorded(2), testing::IsEmpty());
  EXPECT_EQ(plc.requests(1), 0u);
}

TEST_F(PlcStationsTest, FailedReadEndsTheReaderAndTheLastValuesStay) {
  std::atomic<int> reads{0};
  Plc plc([&](const kivo::gafake::Request& request) {
    if (request.code == 1 && ++reads > 3) return kivo::gafake::Reply{{}, kivo::gafake::Reply::After::Close};
    return kivo::gafake::Reply{};
  });
  plc.set<std::int32_t>(kGlobal, kDint, 9);
  ProcessStation& in = input(host, "in", "127.0.0.1", plc.port());
  variable(host, in, 1, settings("speed", zun::core::kInt32), ".gDint");
  host.initialize();
  host.start();
  ASSERT_TRUE(eventually([&] { return host.messages().size() == 1; }));
  EXPECT_THAT(texts(host), ElementsAre("Read variable speed failed."));
  host.runEvents(2);
  EXPECT_THAT(host.recorded(1), Each(9.0));
  EXPECT_EQ(reads.load(), 4);
  host.stop();
  host.deinitialize();
}

TEST_F(PlcStationsTest, OutputStationWritesTheNewestSampleOfEachMappedSignal) {
  Plc plc;
  plc.set<std::uint16_t>(kGlobal, kUint, 777);
  plc.set<std::int32_t>(kGlobal, kDint, 99);
  // Three samples per event; sample k carries k.
  auto ramp = [](std::uint64_t k, double) { return static_cast<double>(k); };
  host.addInputSignal(1, settings("percent", zun::core::kDouble, 30, 0, 100), ramp);
  host.addInputSignal(2, settings("level", zun::core::kFloat, 30), [](std::uint64_t k, double) { return k + 0.5; });
  host.addInputSignal(3, settings("open", zun::core::kBool, 30), [](std::uint64_t k, double) { return k % 3 == 2; });
  host.addInputSignal(4, settings("unmapped", zun::core::kInt32, 30), ramp);
  ProcessStation& out =
      output(host, "out", plc.port(), {"1/.gUint", "1/.gArr[2]", "2/Main.level", "3/Main.valve", "2/.gLreal"});
  for (unsigned id : {1u, 2u, 3u, 4u}) host.connect(out, id);
  host.initialize();
  host.start();
  // Written before the first update: the encoding of 0.0.
  EXPECT_TRUE(eventually([&] { return plc.get<std::uint16_t>(kGlobal, kUint) == 0; }));
  // Two whole passes of the five mapped variables after an update carry it.
  auto written = [&] {
    const std::size_t from = plc.requests(3);
    return eventually([&] { return plc.requests(3) >= from + 10; });
  };
  host.runEvents(1);  // samples 0, 1, 2: only 2 counts
  ASSERT_TRUE(written());
  EXPECT_EQ(plc.get<float>(kMain, kLevel), 2.5f);
  EXPECT_EQ(plc.get<std::uint16_t>(kGlobal, kUint), 1310);  // 2 % of 65535
  EXPECT_EQ(plc.get<std::int16_t>(kGlobal, kArray + 2), -31457) << "INT spreads 0..100 over its own range";
  EXPECT_EQ(plc.get<double>(kGlobal, kLreal), 2.5);
  EXPECT_EQ(plc.get<std::uint8_t>(kMain, kValve), 1);
  host.runEvents(1);  // samples 3, 4, 5
  ASSERT_TRUE(written());
  EXPECT_EQ(plc.get<float>(kMain, kLevel), 5.5f);
  EXPECT_EQ(plc.get<std::uint16_t>(kGlobal, kUint), 3276);
  EXPECT_EQ(plc.get<std::int32_t>(kGlobal, kDint), 99) << "signal 4 is mapped nowhere";
  host.stop();
  const std::size_t writes = plc.requests(3);
  Pt::System::Thread::sleep(30);
  EXPECT_EQ(plc.requests(3), writes) << "the writer stops with the station";
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(PlcStationsTest, OutputStationReportsUndefinedVariablesAndStaysConnected) {
  Plc plc;
  host.addInputSignal(1, settings("v", zun::core::kDouble), [](std::uint64_t, double) { return 1.0; });
  ProcessStation& out =
      output(host, "out", plc.port(), {"9/.gDint", "1/.gNothing", "1/.gDint", "1/", "x/Main.level", "-2/.gInt"});
  host.connect(out, 1);
  host.initialize();
  EXPECT_THAT(texts(host), ElementsAre("out: signalTypeMap entry 'x/Main.level' does not begin with a signal id.",
                                       "out: signalTypeMap entry '-2/.gInt' does not begin with a signal id.",
                                       "Kivo variable .gNothing not defined.", "Kivo variable  not defined.",
                                       "out: Kivo variable .gDint is mapped to signal 9, which is no input of this "
                                       "station."));
  host.start();
  host.runEvents(2);
  host.stop();
  EXPECT_EQ(plc.requests(3), 0u) << "a failed station writes nothing";
  EXPECT_EQ(plc.controller->served(), 0) << "the connection stays open";
  host.deinitialize();
  EXPECT_TRUE(eventually([&] { return plc.controller->served() == 1; }));
}

TEST_F(PlcStationsTest, FailedWriteEndsTheWriterAfterItsPass) {
  std::atomic<int> writes{0};
  Plc plc([&](const kivo::gafake::Request& request) {
    if (request.code == 3 && ++writes == 6) return kivo::gafake::Reply{{}, kivo::gafake::Reply::After::Close};
    return kivo::gafake::Reply{};
  });
  host.addInputSignal(1, settings("a", zun::core::kDouble), [](std::uint64_t, double) { return 3.0; });
  host.addInputSignal(2, settings("b", zun::core::kDouble), [](std::uint64_t, double) { return 4.0; });
  host.addInputSignal(3, settings("c", zun::core::kDouble), [](std::uint64_t, double) { return 5.0; });
  ProcessStation& out = output(host, "out", plc.port(), {"1/.gLreal", "2/Main.level", "2/.gReal", "3/.gDint"});
  for (unsigned id : {1u, 2u, 3u}) host.connect(out, id);
  host.initialize();
  host.start();
  // The second pass: .gLreal is written, Main.level fails (the controller
  // hangs up), .gReal of the same signal is skipped, and the pass goes on
  // with signal 3, whose write fails on the lost connection.
  ASSERT_TRUE(eventually([&] { return host.messages().size() == 2; }));
  Pt::System::Thread::sleep(30);
  EXPECT_THAT(texts(host), ElementsAre("out: Write variable Main.level failed.", "out: Write variable .gDint failed."));
  EXPECT_EQ(writes.load(), 6);
  host.runEvents(1);  // updates are still taken
  host.stop();
  host.deinitialize();
}

}  // namespace
