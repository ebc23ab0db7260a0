/*
 * Runs the plug-in inside a Host, first in process against a simulated card and at the end through
 * the command line tools. The tests that move data share a pattern: create the card channel,
 * configure stations on it, initialise, start, run some events, then compare what the host
 * recorded with what the card holds. The card must exist before initialise, since that is when
 * stations open the driver.
 */
#include <zun/core/Host.h>

#include <zun/core/Message.h>
#include <zun/core/ProcessStation.h>
#include <zun/core/PropertyInfo.h>
#include <zun/core/Signal.h>

#include <zun/testing/HostSupport.h>

#include "SimCard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivo::ethercat::slave::testing::ScopedCard;
using kivo::ethercat::slave::testing::uniqueCard;
using testing::ElementsAre;
using zun::core::Host;
using zun::core::ProcessStation;
using zun::test::settings;
using zun::test::texts;

class StationsTest : public testing::Test {
protected:
  StationsTest() {
    host.loadPlugin(ZUN_KIVO_ECS_PLUGIN);
    host.setRealTime(false);
    // At 10 events a second, a signal of rate 40 brings 4 samples per event and one of rate 20
    // brings 2.
    host.setEventRate(10);
  }

  // Takes the host as a parameter because one test runs two. The sizes match the 8 and 16 byte
  // cards created below.
  ProcessStation& station(Host& h, const char* cls, const std::string& name, std::uint32_t card, std::uint32_t channel,
                          std::uint32_t vendor = 0) {
    ProcessStation& s = h.addStation(cls, name);
    h.setProperty(s, "card", card);
    h.setProperty(s, "channel", channel);
    h.setProperty(s, "vendor", vendor);
    h.setProperty(s, "inSize", std::uint32_t{8});
    h.setProperty(s, "outSize", std::uint32_t{16});
    return s;
  }

  Host host;
};

TEST_F(StationsTest, StationsHaveTheEightCardProperties) {
  ProcessStation& in = host.addStation("Zu.Kivo.PS.InEcs", "in");
  ProcessStation& out = host.addStation("Zu.Kivo.PS.OutEcs", "out");
  for (ProcessStation* s : {&in, &out}) {
    std::vector<std::string> names;
    for (const auto& property : s->properties()) names.push_back(property->name());
    EXPECT_THAT(names, ElementsAre("card", "channel", "vendor", "product", "revision", "serial", "inSize", "outSize"));
  }
  EXPECT_EQ(out.psType(), 2u);
  // The property holds an unsigned integer, so text is refused even when it reads as a number.
  EXPECT_THROW(host.setProperty(in, "card", std::string("1")), std::runtime_error);
  EXPECT_THROW(host.addStation("Zu.Sig.Kivo.Ecs", "signal class as station"), std::runtime_error);
}

TEST_F(StationsTest, InputStationLaysOutBoolsLastAndFillsEverySample) {
  ScopedCard card(uniqueCard(), 2, 8, 16);
  ProcessStation& in = station(host, "Zu.Kivo.PS.InEcs", "in", uniqueCard(), 2);
  // 40 Hz at 10 events a second: blocks of 4 samples.
  host.addSignal("Zu.Sig.Kivo.Ecs", in, 1, settings("flagA", zun::core::kBool, 40));
  host.addSignal("Zu.Sig.Kivo.Ecs", in, 2, settings("count", zun::core::kInt32, 40));
  host.addSignal("Zu.Sig.Kivo.Ecs", in, 3, settings("flagB", zun::core::kBool, 40));
  host.addSignal("Zu.Sig.Kivo.Ecs", in, 4, settings("small", zun::core::kInt8, 40));
  // The values go where layOut should place them: count at bit 0, small at 32, flagA at 40 and
  // flagB at 41, though flagA was added first.
  const std::int32_t count = -5;
  const std::int8_t small = 7;
  card->writeInputs(&count, 32, 0);
  card->writeInputs(&small, 8, 32);
  const unsigned char flagA = 1, flagB = 0;
  card->writeInputs(&flagA, 1, 40);
  card->writeInputs(&flagB, 1, 41);
  card->writeInputs(&flagA, 1, 42);  // a bit no signal owns
  host.initialize();
  host.start();
  host.runEvents(1);
  EXPECT_THAT(host.recorded(2), ElementsAre(-5, -5, -5, -5));
  EXPECT_THAT(host.recorded(4), ElementsAre(7, 7, 7, 7));
  EXPECT_THAT(host.recorded(1), ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(host.recorded(3), ElementsAre(0, 0, 0, 0));
  // flagB serves here only as a zero byte; the bit cleared is flagA's, to show that the next event
  // reads the card anew.
  card->writeInputs(&flagB, 1, 40);
  host.runEvents(1);
  EXPECT_EQ(host.recorded(1).back(), 0);
  EXPECT_TRUE(card->status().running);
  host.stop();
  EXPECT_FALSE(card->status().running);
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(StationsTest, OutputStationWritesTheNewestSampleOfMappedSignals) {
  ScopedCard card(uniqueCard(), 0, 8, 16);
  ProcessStation& out = station(host, "Zu.Kivo.PS.OutEcs", "out", uniqueCard(), 0);
  // Two samples per event; sample k carries k + 1 (the flag: odd k).
  auto ramp = [](std::uint64_t k, double) { return static_cast<double>(k + 1); };
  host.addInputSignal(1, settings("flag", zun::core::kBool, 20), [](std::uint64_t k, double) { return k % 2 ? 1.0 : 0.0; });
  host.addInputSignal(2, settings("word", zun::core::kUInt16, 20), ramp);
  host.addInputSignal(3, settings("real", zun::core::kDouble, 20), ramp);
  host.addInputSignal(4, settings("unmapped", zun::core::kInt32, 20), ramp);
  // Signal 4 stays unconnected, so its values have no way to the card.
  for (unsigned id : {1u, 2u, 3u}) host.connect(out, id);
  host.initialize();
  host.start();
  host.runEvents(1);
  // word at bit 0, real at bit 16, flag at bit 80.
  std::uint16_t word = 0;
  double real = 0;
  unsigned char flag = 0;
  card->readOutputs(&word, 16, 0);
  card->readOutputs(&real, 64, 16);
  card->readOutputs(&flag, 1, 80);
  // The event delivers k = 0 and k = 1; only the second counts, giving 1 + 1 = 2 and a set flag.
  EXPECT_EQ(word, 2);
  EXPECT_EQ(real, 2.0);
  EXPECT_EQ(flag, 1);
  host.runEvents(1);
  card->readOutputs(&word, 16, 0);
  EXPECT_EQ(word, 4);
  const std::vector<unsigned char> image = card->outputs();
  // The flag at bit 80 sits in byte 10, so byte 11 is the first one free.
  EXPECT_EQ(image[11], 0) << "nothing beyond the last signal";
}

TEST_F(StationsTest, StationsOfOneChannelShareOneDriverUntilTheLastCloses) {
  ScopedCard card(uniqueCard(), 1, 8, 16);
  // A second host in the same process loads the same plug-in, so both reach one driver registry.
  Host other;
  other.loadPlugin(ZUN_KIVO_ECS_PLUGIN);
  other.setRealTime(false);
  ProcessStation& in = station(host, "Zu.Kivo.PS.InEcs", "in", uniqueCard(), 1, 1);
  host.addSignal("Zu.Sig.Kivo.Ecs", in, 1, settings("b", zun::core::kBool, 10));
  station(other, "Zu.Kivo.PS.OutEcs", "out", uniqueCard(), 1, 2);  // another vendor
  host.initialize();
  other.initialize();
  EXPECT_EQ(card->status().openDrivers, 1u);
  // Vendor 1 opened the driver and vendor 2 merely joined, so the card must still show 1.
  EXPECT_EQ(card->status().config.vendor, 1u);
  host.deinitialize();
  EXPECT_EQ(card->status().openDrivers, 1u) << "the output station still uses it";
  other.deinitialize();
  EXPECT_EQ(card->status().openDrivers, 0u);
}

TEST_F(StationsTest, FailedOpenIsReportedOnceAndTransfersNothing) {
  // Card 3 is device CIFx3; this channel of it exists for no one.
  const std::uint32_t channel = uniqueCard(3);
  ProcessStation& in = station(host, "Zu.Kivo.PS.InEcs", "in", 3, channel);
  host.addSignal("Zu.Sig.Kivo.Ecs", in, 1, settings("v", zun::core::kUInt8, 10));
  ProcessStation& out = station(host, "Zu.Kivo.PS.OutEcs", "out", 3, channel);
  host.connect(out, 1);
  host.initialize();
  // Starting must work without a driver: the handle's start does nothing when it is not open.
  host.start();
  host.runEvents(2);
  const std::string tail = "CIFx3 channel = " + std::to_string(channel) + " failed!";
  // One message per station from initialise, and none from the two events after it.
  EXPECT_THAT(texts(host), ElementsAre("in:Open driver " + tail, "out:Open driver " + tail));
  EXPECT_THAT(host.recorded(1), ElementsAre(0, 0)) << "the host's zeroed blocks stay untouched";
  for (const auto& message : host.messages()) EXPECT_EQ(message.type(), 2u);
}

// ---- through the tools, as a user runs them ----

std::string read(const std::filesystem::path& path) {
  // A file that cannot be opened yields empty text, so the caller's comparison fails instead of
  // the read.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // system returns a wait status, not an exit code; -1 stands for a command that did not exit
  // normally and cannot clash with an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Host and simulator tool run as separate processes here and meet only in the card's shared
// memory.
TEST(EcsToolsTest, ZunHostExchangesProcessDataWithTheSimulator) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ecs-tools-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string card = std::to_string(uniqueCard(1));
  const std::string sim = std::string(KIVO_ECS_SIM_TOOL) + " ";
  const std::string where = " --card " + card + " --channel 0";
  // Clears a channel left by an earlier run with the same process id, which would make create
  // fail.
  kivo::ethercat::slave::SimulatedCard::remove("CIFx" + card, 0);
  ASSERT_EQ(run(sim + "create" + where + " --in 4 --out 4 > /dev/null"), 0);
  ASSERT_EQ(run(sim + "write" + where + " --bit 0 --bits 16 1234"), 0);
  ASSERT_EQ(run(sim + "write" + where + " --bit 16 --bits 1 1"), 0);

  // The input station finds speed at bits 0 to 15 and ready at bit 16, the places just written.
  // The outputs are listed as on, level, but the BOOL goes last, so level takes bits 0 to 7 and on
  // takes bit 8.
  const std::string config = R"({
  "plugins": [")" ZUN_KIVO_ECS_PLUGIN R"("],
  "realTime": false,
  "stations": [
    {"class": "Zu.Kivo.PS.InEcs", "name": "in", "properties": {"card": )" + card + R"(, "inSize": 4}},
    {"class": "Zu.Kivo.PS.OutEcs", "name": "out", "properties": {"card": )" + card + R"(, "outSize": 4},
     "inputs": [10, 11]}
  ],
  "signals": [
    {"id": 1, "name": "speed", "type": "UINT16", "rate": 10, "class": "Zu.Sig.Kivo.Ecs", "station": "in"},
    {"id": 2, "name": "ready", "type": "BOOL", "rate": 10, "class": "Zu.Sig.Kivo.Ecs", "station": "in"},
    {"id": 10, "name": "on", "type": "BOOL", "rate": 10, "generator": {"type": "constant", "value": 1}},
    {"id": 11, "name": "level", "type": "INT8", "rate": 10, "generator": {"type": "step", "before": 0, "after": -3, "at": 0.1}}
  ]
})";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host starts.
  std::ofstream(dir / "ecs.json") << config;
  const int rc = run(std::string(ZUN_HOST_TOOL) + " " + (dir / "ecs.json").string() + " --events 3 --out " +
                     (dir / "out").string() + " > " + (dir / "stdout.txt").string() + " 2>&1");
  EXPECT_EQ(rc, 0) << read(dir / "stdout.txt");
  EXPECT_EQ(read(dir / "out" / "speed.csv"), "sample,time,value\n0,0,1234\n1,0.1,1234\n2,0.2,1234\n");
  EXPECT_EQ(read(dir / "out" / "ready.csv"), "sample,time,value\n0,0,1\n1,0.1,1\n2,0.2,1\n");

  // level (-3 as INT8) at bit 0, on at bit 8.
  ASSERT_EQ(run(sim + "read" + where + " --bit 0 --bits 8 > " + (dir / "level.txt").string()), 0);
  // The last of the three samples, at 0.2 s, lies after the step to -3; the tool prints the raw
  // byte, 256 - 3 = 253.
  EXPECT_EQ(read(dir / "level.txt"), "253\n");
  ASSERT_EQ(run(sim + "read" + where + " --bit 8 > " + (dir / "on.txt").string()), 0);
  EXPECT_EQ(read(dir / "on.txt"), "1\n");
  ASSERT_EQ(run(sim + "show" + where + " > " + (dir / "show.txt").string()), 0);
  // The host process has ended, so its driver must be closed while the card itself lives on.
  EXPECT_THAT(read(dir / "show.txt"), testing::HasSubstr("0 driver(s) open, not running"));

  EXPECT_EQ(run(sim + "remove" + where), 0);
  EXPECT_NE(run(sim + "show" + where + " 2> /dev/null"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
