#include <zun/core/Host.h>

#include <zun/core/Message.h>
#include <zun/core/ProcessStation.h>
#include <zun/core/PropertyInfo.h>
#include <zun/core/Signal.h>

#include <zun/testing/HostSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using zun::core::Host;
using zun::test::settings;
using zun::test::texts;

std::vector<std::string> textsOf(const Host& host, const std::string& station) {
  std::vector<std::string> out;
  for (const std::string& text : texts(host))
    if (text.rfind(station + " ", 0) == 0) out.push_back(text.substr(station.size() + 1));
  return out;
}

class HostTest : public testing::Test {
protected:
  HostTest() {
    host.loadPlugin(ZUN_TEST_PLUGIN);
    host.setRealTime(false);
  }
  Host host;
};

TEST_F(HostTest, DrivesStationCallsInOrderWithPropertiesSetFirst) {
  host.setHostProperty("WHO", "abc");
  auto& sink = host.addStation("Zu.Test.Sink", "sink");
  host.setProperty(sink, "label", std::string("${WHO}-${NOBODY}"));
  host.addInputSignal(1, settings("in", zun::core::kDouble, 10), [](std::uint64_t, double) { return 1.0; });
  host.connect(sink, 1);
  host.initialize();
  host.start();
  host.runEvents(2);
  host.stop();
  host.deinitialize();
  EXPECT_THAT(textsOf(host, "sink"),
              ElementsAre("onInitInstance", "onInitialize label=abc-${NOBODY} source0=8:0,", "onStart",
                          "update 1 of source 0 size 8", "update 1 of source 0 size 8", "onStop", "onDeinitialize",
                          "onExitInstance"));
  for (const auto& message : host.messages()) {
    EXPECT_EQ(message.target(), 0u);
    EXPECT_EQ(message.type(), 2u);
  }
}

TEST_F(HostTest, PropertiesAreCheckedByNameAndType) {
  auto& sink = host.addStation("Zu.Test.Sink", "sink");
  host.setProperty(sink, "gain", std::uint32_t{3});
  try {
    host.setProperty(sink, "gain", std::string("3"));
    FAIL() << "a text went into a number property";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "station 'sink': property 'gain' takes another type of value");
  }
  EXPECT_THROW(host.setProperty(sink, "nothing", std::string()), std::runtime_error);
  EXPECT_EQ(sink.findProperty("gain")->read().get<std::uint32_t>(), 3u);
  EXPECT_EQ(sink.properties().front()->name(), "label");
}

TEST_F(HostTest, SourcesDeliverBlocksAtTheirSampleRates) {
  host.setEventRate(10);
  auto& sink = host.addStation("Zu.Test.Sink", "sink");
  auto ramp = [](std::uint64_t sample, double) { return static_cast<double>(sample); };
  host.addInputSignal(1, settings("fast", zun::core::kDouble, 100), ramp);
  host.addInputSignal(2, settings("slow", zun::core::kInt16, 25), ramp);
  host.addInputSignal(3, settings("fast2", zun::core::kUInt8, 100), ramp);
  for (unsigned id : {2u, 1u, 3u}) host.connect(sink, id);
  host.initialize();
  host.start();
  host.runEvents(2);
  // The port's sources come in the order of its signals: first the 25 Hz
  // source with the INT16 (2 or 3 samples per event), then the 100 Hz source
  // with a DOUBLE and a UINT8 (9 bytes a sample, 10 per event).
  EXPECT_THAT(textsOf(host, "sink"),
              ElementsAre("onInitInstance", "onInitialize label= source0=2:0, source1=9:0,8,", "onStart",
                          "update 10 of source 1 size 9", "update 2 of source 0 size 2",
                          "update 10 of source 1 size 9", "update 3 of source 0 size 2"));
  const auto& port = sink.inputPorts().at(0);
  ASSERT_EQ(port.signals().size(), 3u);
  EXPECT_EQ(port.signals()[0]->signalID(), 2u);
  EXPECT_EQ(port.sourceOfSignal(0), 0u);
  EXPECT_EQ(port.sourceOfSignal(1), 1u);
  EXPECT_EQ(port.signalIndexInSource(2), 1u);
  EXPECT_EQ(port.getSignalByID(3), port.signals()[2]);
  EXPECT_EQ(port.getSignalByID(9), nullptr);
}

TEST_F(HostTest, FiFoStationHandsOutQueuedValuesInTheSameEvent) {
  auto& echo = host.addStation("Zu.Test.Echo", "echo");
  host.setProperty(echo, "gain", std::uint32_t{2});
  host.addSignal("Zu.Test.Sig", echo, 10, settings("twice", zun::core::kDouble, 50));
  host.addInputSignal(1, settings("in", zun::core::kInt16, 50, -100, 100),
                      [](std::uint64_t sample, double) { return sample % 2 ? 100.0 : -100.0; });
  host.connect(echo, 1);
  host.initialize();
  host.start();
  host.runEvents(3);
  const std::vector<double>& out = host.recorded(10);
  ASSERT_EQ(out.size(), 15u);
  for (std::size_t k = 0; k < out.size(); ++k) EXPECT_DOUBLE_EQ(out[k], k % 2 ? 200.0 : -200.0) << k;
  EXPECT_EQ(host.recorded(1).size(), 0u);  // plain inputs are not outputs
  ASSERT_EQ(host.outputSignals().size(), 1u);
}

TEST_F(HostTest, PluginSourceRunsOnlyWhileStarted) {
  auto& counter = host.addStation("Zu.Test.Counter", "count");
  host.addSignal("Zu.Test.Sig", counter, 5, settings("n", zun::core::kUInt16, 20));
  host.initialize();
  host.start();
  host.runEvents(2);
  host.stop();
  EXPECT_THAT(host.recorded(5), ElementsAre(0, 1, 2, 3));
  EXPECT_THROW(host.runEvents(1), std::logic_error);
}

TEST_F(HostTest, ConfigurationErrorsNameTheCulprit) {
  struct Case {
    const char* name;
    std::function<void(Host&)> act;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"unknown station class", [](Host& h) { h.addStation("Zu.Nope", "x"); },
       "station 'x': no plug-in knows the station class 'Zu.Nope'"},
      {"signal class as station", [](Host& h) { h.addStation("", "x"); }, "station 'x': no plug-in knows"},
      {"duplicate station", [](Host& h) { h.addStation("Zu.Test.Sink", "x"), h.addStation("Zu.Test.Sink", "x"); },
       "two stations are named 'x'"},
      {"unknown signal class",
       [](Host& h) { h.addSignal("Zu.Nope", h.addStation("Zu.Test.Sink", "x"), 1, settings("s", 2, 1)); },
       "signal 1: no plug-in knows the signal class 'Zu.Nope'"},
      {"bad type code",
       [](Host& h) { h.addInputSignal(1, settings("s", 12, 1), [](std::uint64_t, double) { return 0.0; }); },
       "signal 1: unknown data type code 12"},
      {"bad rate",
       [](Host& h) { h.addInputSignal(1, settings("s", 2, 0), [](std::uint64_t, double) { return 0.0; }); },
       "signal 1: the sample rate must be a positive number"},
      {"unknown input",
       [](Host& h) {
         h.connect(h.addStation("Zu.Test.Sink", "x"), 7);
         h.initialize();
       },
       "station 'x': no signal has the id 7"},
      {"missing plug-in", [](Host& h) { h.loadPlugin("/nonexistent/plugin.so"); },
       "cannot load plug-in /nonexistent/plugin.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host fresh;
    fresh.loadPlugin(ZUN_TEST_PLUGIN);
    try {
      c.act(fresh);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

// ---- configuration files and the zun-host tool ----

class ConfigTest : public testing::Test {
protected:
  ConfigTest() {
    dir = std::filesystem::temp_directory_path() /
          ("zun-host-test-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ConfigTest() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    return path.string();
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir;
};

std::string graph(const std::string& generator, const std::string& extra = "") {
  return R"({
  "plugins": [")" ZUN_TEST_PLUGIN R"("],
  "properties": {"WHO": "cfg"},
  "eventRate": 10, "realTime": false,
  "stations": [{"class": "Zu.Test.Echo", "name": "echo", "properties": {"label": "${WHO}", "gain": 1},
                "inputs": [1]})" + extra + R"(],
  "signals": [
    {"id": 1, "name": "in", "type": "DOUBLE", "rate": 20, "generator": )" + generator + R"(},
    {"id": 2, "name": "out/../x", "type": 2, "rate": 20, "class": "Zu.Test.Sig", "station": "echo"}
  ]
})";
}

TEST_F(ConfigTest, GeneratorsProduceTheirValues) {
  write("values.csv", "value\n5\n6.5\n7\n");
  struct Case {
    const char* generator;
    std::vector<double> want;  // samples 0..5 at 20 Hz
  };
  const double s = std::sin(2 * M_PI * 5 * 0.05);
  const Case cases[] = {
      {R"({"type": "constant", "value": 2.5})", {2.5, 2.5, 2.5, 2.5, 2.5, 2.5}},
      {R"({"type": "step", "before": -1, "after": 3, "at": 0.1})", {-1, -1, 3, 3, 3, 3}},
      {R"({"type": "ramp", "start": 1, "slope": 20})", {1, 2, 3, 4, 5, 6}},
      {R"({"type": "sine", "amplitude": 2, "frequency": 5, "offset": 1})", {1, 1 + 2 * s, 1, 1 - 2 * s, 1, 1 + 2 * s}},
      {R"({"type": "csv", "file": "values.csv"})", {5, 6.5, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generator);
    Host host;
    host.configure(write("graph.json", graph(c.generator)));
    host.initialize();
    host.start();
    host.runEvents(3);
    const std::vector<double>& got = host.recorded(2);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 1e-9) << k;
    EXPECT_THAT(texts(host), testing::Contains("echo onInitialize label=cfg source0=8:0,"));
  }
}

TEST_F(ConfigTest, AListWritesThePropertyOncePerElementInOrder) {
  Host host;
  host.configure(write("graph.json", graph(R"({"type": "constant"})", R"(, {"class": "Zu.Test.Sink", "name": "s",
      "properties": {"label": ["first", "second"]}})")));
  host.initialize();
  EXPECT_THAT(texts(host), testing::Contains(testing::StartsWith("s onInitialize label=second")));
}

TEST_F(ConfigTest, BadFilesAreRefusedWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"syntax", "{\"stations\": [}", "bad.json: JSON line 1 column 15: syntax error while parsing value - unexpected '}'"},
      {"unknown key", R"({"station": []})", "unknown key \"station\""},
      {"bad generator", graph(R"({"type": "noise"})"), ".signals[0].generator.type: unknown generator \"noise\""},
      {"missing csv", graph(R"({"type": "csv", "file": "none.csv"})"), "cannot read"},
      {"property type", graph(R"({"type": "constant"})", R"(, {"class": "Zu.Test.Sink", "name": "s",
         "properties": {"gain": "two"}})"),
       ".stations[1].properties.gain: station 's': property 'gain' takes another type of value"},
      {"list element type", graph(R"({"type": "constant"})", R"(, {"class": "Zu.Test.Sink", "name": "s",
         "properties": {"gain": [1, "two"]}})"),
       ".stations[1].properties.gain[1]: station 's': property 'gain' takes another type of value"},
      {"negative number", graph(R"({"type": "constant"})", R"(, {"class": "Zu.Test.Sink", "name": "s",
         "properties": {"gain": -1}})"),
       "expected a whole number from 0 to 4294967295"},
      {"unknown station", R"({"signals": [{"id": 1, "class": "X", "station": "none"}]})",
       ".signals[0].station: no station is named 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    try {
      host.configure(write("bad.json", c.text));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST_F(ConfigTest, ToolWritesCsvPerOutputSignalAndPrintsMessages) {
  const std::string config = write("graph.json", graph(R"({"type": "ramp", "start": 0, "slope": 20})"));
  const auto out = dir / "out";
  const std::string command = std::string(ZUN_HOST_TOOL) + " " + config + " --events 2 --out " + out.string() +
                              " > " + (dir / "stdout.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The echo station reports an error while it initialises: the run is done
  // and written, and its status says a station reported an error at set-up.
  ASSERT_EQ(WEXITSTATUS(status), 3) << read(dir / "stdout.txt");
  // The name "out/../x" stays inside the output directory.
  EXPECT_EQ(read(out / "out_.._x.csv"), "sample,time,value\n0,0,0\n1,0.05,1\n2,0.1,2\n3,0.15,3\n");
  EXPECT_THAT(read(dir / "stdout.txt"), HasSubstr(" error: echo onInitialize label=cfg"));

  const std::string bad = std::string(ZUN_HOST_TOOL) + " " + write("bad.json", "[") + " > " +
                          (dir / "stdout.txt").string() + " 2>&1";
  const int failed = std::system(bad.c_str());
  ASSERT_TRUE(WIFEXITED(failed));
  EXPECT_EQ(WEXITSTATUS(failed), 1);
  EXPECT_THAT(read(dir / "stdout.txt"), HasSubstr("zun-host: "));
}

}  // namespace
