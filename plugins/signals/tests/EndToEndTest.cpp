// Both plug-ins run by zun-host from configuration files, against the
// simulated slave card played with kivo-ecs-sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EndToEndTest : public testing::Test {
protected:
  EndToEndTest() : dir(std::filesystem::temp_directory_path() / ("zun-e2e-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~EndToEndTest() override { std::filesystem::remove_all(dir); }

  /// Runs zun-host on config for that many events; its exit code. What it
  /// printed is in output().
  int zunHost(const std::string& config, unsigned events) {
    std::ofstream(dir / "config.json") << config;
    return run(std::string(ZUN_HOST_TOOL) + " " + (dir / "config.json").string() + " --events " +
               std::to_string(events) + " --out " + (dir / "out").string() + " > " + (dir / "output.txt").string() +
               " 2>&1");
  }
  std::string output() const { return read(dir / "output.txt"); }
  std::string csv(const std::string& signal) const { return read(dir / "out" / (signal + ".csv")); }

  /// Runs a tool; what it printed on standard output.
  std::string tool(const std::string& command) {
    const std::filesystem::path printed = dir / "tool.txt";
    EXPECT_EQ(run(command + " > " + printed.string()), 0) << command;
    return read(printed);
  }

  std::filesystem::path dir;
};

TEST_F(EndToEndTest, FieldbusInputFilteredIntoFieldbusOutput) {
  const std::string card = std::to_string(200000 + static_cast<std::uint32_t>(::getpid()) * 4);
  const std::string sim = std::string(KIVO_ECS_SIM_TOOL) + " ";
  const std::string where = " --card " + card + " --channel 1";
  run(sim + "remove" + where + " 2> /dev/null");
  tool(sim + "create" + where + " --in 4 --out 8");
  tool(sim + "write" + where + " --bit 0 --bits 16 1000");
  tool(sim + "write" + where + " --bit 16 --bits 1 1");

  // The bus delivers level and flag; the transfer-function station doubles
  // level into an INT32 signal; the bus takes that and the flag back.
  const std::string config = R"({
  "plugins": [")" ZUN_KIVO_PLUGIN R"(", ")" ZUN_KIVO_ECS_PLUGIN R"("],
  "realTime": false,
  "stations": [
    {"class": "Zu.Kivo.PS.InEcs", "name": "bus-in", "properties": {"card": )" + card + R"(, "channel": 1, "inSize": 4}},
    {"class": "Zu.Kivo.PS.TransFunc", "name": "gain", "inputs": [1]},
    {"class": "Zu.Kivo.PS.OutEcs", "name": "bus-out", "properties": {"card": )" + card + R"(, "channel": 1, "outSize": 8},
     "inputs": [2, 10]}
  ],
  "signals": [
    {"id": 1, "name": "level", "type": "UINT16", "rate": 10, "class": "Zu.Sig.Kivo.Ecs", "station": "bus-in"},
    {"id": 2, "name": "flag", "type": "BOOL", "rate": 10, "class": "Zu.Sig.Kivo.Ecs", "station": "bus-in"},
    {"id": 10, "name": "doubled", "type": "INT32", "rate": 10, "class": "Zu.Kivo.Sig.TransFunc", "station": "gain",
     "properties": {"inSignal": 1, "numCoeffs": "2", "denCoeffs": "1"}}
  ]
})";
  ASSERT_EQ(zunHost(config, 3), 0) << output();
  EXPECT_EQ(output(), "");
  EXPECT_EQ(csv("level"), "sample,time,value\n0,0,1000\n1,0.1,1000\n2,0.2,1000\n");
  EXPECT_EQ(csv("doubled"), "sample,time,value\n0,0,2000\n1,0.1,2000\n2,0.2,2000\n");
  // doubled (INT32) at bit 0 of the outputs, flag at bit 32.
  EXPECT_EQ(tool(sim + "read" + where + " --bit 0 --bits 32"), "2000\n");
  EXPECT_EQ(tool(sim + "read" + where + " --bit 32"), "1\n");
  tool(sim + "remove" + where);
}

}  // namespace
