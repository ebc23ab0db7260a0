// Both plug-ins run by zun-host from configuration files, against an
// application that kivo-run serves (checked with kivo-ga) and the simulated
// slave card played with kivo-ecs-sim.
#include "ZunHostRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace zun::kivo::test;

/// The values of a signal's CSV file, in sample order.
std::vector<double> values(const std::string& csv) {
  std::vector<double> out;
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) out.push_back(std::stod(line.substr(line.rfind(',') + 1)));
  return out;
}

/// kivo-run serving the plant application on an ephemeral loopback port,
/// from construction to destruction (SIGTERM).
class ServedPlant {
public:
  explicit ServedPlant(const std::filesystem::path& dir) : log_(dir / "kivo-run.txt") {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The server's log names every client that connects.
    std::vector<std::string> args{KIVO_RUN_TOOL, PLANT_IMAGE, "--period",   "5ms",
                                  "--serve",     "127.0.0.1:0", "--duration", "120",
                                  "--log",       "kivo.ga.server.GaServer=400"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KIVO_RUN_TOOL, &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    // It names the port it listens on once it serves.
    const std::regex served("remote access on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::smatch match;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = readFile(log_);
      if (std::regex_search(text, match, served)) {
        port_ = match[1];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServedPlant() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServedPlant(const ServedPlant&) = delete;
  ServedPlant& operator=(const ServedPlant&) = delete;

  /// Empty when kivo-run did not come up.
  const std::string& port() const { return port_; }
  std::string log() const { return readFile(log_); }
  /// Clients that have connected so far.
  int connections() const {
    const std::string text = log();
    int n = 0;
    for (std::size_t at = text.find(" connected"); at != std::string::npos; at = text.find(" connected", at + 1)) ++n;
    return n;
  }

private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string port_;
};

class EndToEndTest : public ZunHostRun {
protected:
  /// Runs a tool; what it printed on standard output.
  std::string tool(const std::string& command) {
    const std::filesystem::path printed = dir / "tool.txt";
    EXPECT_EQ(runCommand(command + " > " + printed.string()), 0) << command;
    return readFile(printed);
  }

  /// kivo-ga on the served plant; what it printed.
  std::string kivoGa(const ServedPlant& plant, const std::string& arguments) {
    return tool(std::string(KIVO_GA_TOOL) + " 127.0.0.1:" + plant.port() + " " + arguments);
  }
};

// The host's plug-in line and the stations that reach the served plant.
std::string plcConfig(const std::string& port, const std::string& stations, const std::string& signals) {
  return R"({
  "plugins": [")" ZUN_KIVO_PLUGIN R"("],
  "properties": {"PLC_PORT": ")" + port + R"("},
  "eventRate": 20,
  "stations": [)" + stations + R"(],
  "signals": [)" + signals + R"(]
})";
}

TEST_F(EndToEndTest, HostSignalsAndPlcVariablesExchangeValues) {
  ServedPlant plant(dir);
  ASSERT_FALSE(plant.port().empty()) << plant.log();
  // Two input stations and the output station share one connection; the
  // output station writes the setpoint that the program doubles and the
  // level it turns into flow.
  const std::string config = plcConfig(plant.port(), R"(
    {"class": "Zu.Kivo.In", "name": "in", "properties": {"port": "${PLC_PORT}"}},
    {"class": "Zu.Kivo.In", "name": "in2", "properties": {"server": "127.0.0.1", "port": "${PLC_PORT}"}},
    {"class": "Zu.Kivo.Out", "name": "out", "inputs": [10, 11],
     "properties": {"server": "127.0.0.1", "port": "${PLC_PORT}",
                    "signalTypeMap": ["10/Main.setpoint", "11/.gLevel"]}})",
      R"(
    {"id": 1, "name": "pressure", "type": "INT16", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": ".gPressure"}},
    {"id": 2, "name": "cycles", "type": "INT32", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": "Main.cycles"}},
    {"id": 3, "name": "doubled", "type": "DOUBLE", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in2",
     "properties": {"variable": "main.DOUBLED"}},
    {"id": 4, "name": "flow", "type": "DOUBLE", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in2",
     "properties": {"variable": ".gFlow"}},
    {"id": 10, "name": "setpoint", "type": "DOUBLE", "rate": 20, "generator": {"type": "constant", "value": 21.5}},
    {"id": 11, "name": "level", "type": "DOUBLE", "rate": 20, "min": 0, "max": 100,
     "generator": {"type": "constant", "value": 25}})");
  ASSERT_EQ(zunHost(config, 20), 0) << output();
  EXPECT_EQ(output(), "");
  EXPECT_EQ(plant.connections(), 1) << plant.log();

  EXPECT_EQ(kivoGa(plant, "read Main.setpoint .gLevel"), "Main.setpoint = 21.5\n.gLevel = 16383\n");
  const std::vector<double> pressure = values(csv("pressure")), cycles = values(csv("cycles")),
                            doubled = values(csv("doubled")), flow = values(csv("flow"));
  ASSERT_EQ(pressure.size(), 20u);
  EXPECT_EQ(pressure.back(), 1234);
  EXPECT_GT(cycles.back(), cycles.front()) << "the program runs while it is read";
  EXPECT_EQ(doubled.back(), 43) << "the setpoint went in and the program's result came back";
  EXPECT_EQ(flow.back(), 1638.3);
}

TEST_F(EndToEndTest, UnknownPlcVariableIsReported) {
  ServedPlant plant(dir);
  ASSERT_FALSE(plant.port().empty()) << plant.log();
  const std::string config = plcConfig(plant.port(), R"(
    {"class": "Zu.Kivo.In", "name": "in", "properties": {"port": "${PLC_PORT}"}},
    {"class": "Zu.Kivo.Out", "name": "out", "inputs": [10],
     "properties": {"server": "127.0.0.1", "port": "${PLC_PORT}", "signalTypeMap": "10/Main.nothing"}})",
      R"(
    {"id": 1, "name": "a", "type": "INT16", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": ".gPressure"}},
    {"id": 2, "name": "b", "type": "INT16", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": "Main.missing"}},
    {"id": 3, "name": "wide", "type": "DOUBLE", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": ".gPressure"}},
    {"id": 4, "name": "whole", "type": "INT64", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": ".gFlow"}},
    {"id": 10, "name": "c", "type": "DOUBLE", "rate": 20, "generator": {"type": "constant", "value": 1}})");
  // The stations that could not set up stay inert, and the run says so.
  ASSERT_EQ(zunHost(config, 2), 3) << output();
  EXPECT_THAT(output(), testing::HasSubstr(": Variable 'Main.missing' not found\n"));
  EXPECT_THAT(output(), testing::HasSubstr(": Kivo variable Main.nothing not defined.\n"));
  // A signal that cannot carry its variable's type is refused, not filled
  // with the variable's bytes read as another type.
  EXPECT_THAT(output(), testing::HasSubstr(
                            "in: signal wide cannot carry .gPressure: the variable has 2 bytes, a DOUBLE value 8\n"));
  EXPECT_THAT(output(), testing::HasSubstr(
                            "in: signal whole cannot carry .gFlow: a floating-point variable in an integer signal\n"));
  EXPECT_THAT(output(), testing::Not(testing::HasSubstr("signal a ")));  // INT in INT16 is read
}

TEST_F(EndToEndTest, TransferFunctionOfAStepWrittenIntoThePlc) {
  ServedPlant plant(dir);
  ASSERT_FALSE(plant.port().empty()) << plant.log();
  // 1 / (1 + 0.1 s) at 20 Hz on a step from 0 to 10 at 0.25 s; the filtered
  // value goes to the setpoint.
  const std::string config = plcConfig(plant.port(), R"(
    {"class": "Zu.Kivo.PS.TransFunc", "name": "lag", "inputs": [10]},
    {"class": "Zu.Kivo.Out", "name": "out", "inputs": [20],
     "properties": {"server": "127.0.0.1", "port": "${PLC_PORT}", "signalTypeMap": "20/Main.setpoint"}})",
      R"(
    {"id": 10, "name": "step", "type": "DOUBLE", "rate": 20,
     "generator": {"type": "step", "before": 0, "after": 10, "at": 0.25}},
    {"id": 20, "name": "lagged", "type": "DOUBLE", "rate": 20, "class": "Zu.Kivo.Sig.TransFunc", "station": "lag",
     "properties": {"inSignal": 10, "numCoeffs": "1", "denCoeffs": "1;0.1"}})");
  ASSERT_EQ(zunHost(config, 20), 0) << output();
  EXPECT_EQ(output(), "");
  const std::vector<double> lagged = values(csv("lagged"));
  ASSERT_EQ(lagged.size(), 20u);
  // Backward difference with T = 0.05: y = (T u + 0.1 y1) / (T + 0.1).
  double y = 0.0;
  for (std::size_t k = 0; k < lagged.size(); ++k) {
    const double u = k >= 5 ? 10.0 : 0.0;
    y = (0.05 * u + 0.1 * y) / 0.15;
    EXPECT_NEAR(lagged[k], y, 1e-9 * 10) << "sample " << k;
  }
  // The last value reaches the PLC (as a REAL).
  const std::string setpoint = kivoGa(plant, "read Main.setpoint");
  ASSERT_THAT(setpoint, testing::StartsWith("Main.setpoint = "));
  EXPECT_NEAR(std::stod(setpoint.substr(16)), lagged.back(), 1e-5);
}

TEST_F(EndToEndTest, FieldbusInputFilteredIntoFieldbusOutput) {
  const std::string card = std::to_string(200000 + static_cast<std::uint32_t>(::getpid()) * 4);
  const std::string sim = std::string(KIVO_ECS_SIM_TOOL) + " ";
  const std::string where = " --card " + card + " --channel 1";
  runCommand(sim + "remove" + where + " 2> /dev/null");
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
