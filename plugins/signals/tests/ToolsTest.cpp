// zun-host running the plug-in from a configuration file, as a user runs it.
#include "PlcFixture.h"

#include "ZunHostRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zun::kivo::test;

using ZunHostTest = ZunHostRun;

TEST_F(ZunHostTest, MovesValuesBetweenHostSignalsAndThePlc) {
  Plc plc;
  plc.set<std::int16_t>(kGlobal, kInt, 321);
  // Real time at 20 events a second, so that the stations' threads get
  // their passes in between.
  const std::string config = R"({
  "plugins": [")" ZUN_KIVO_PLUGIN R"("],
  "properties": {"PLC_PORT": ")" + plc.port() + R"("},
  "eventRate": 20,
  "stations": [
    {"class": "Zu.Kivo.In", "name": "in", "properties": {"port": "${PLC_PORT}"}},
    {"class": "Zu.Kivo.Out", "name": "out",
     "properties": {"server": "127.0.0.1", "port": "${PLC_PORT}", "signalTypeMap": "10/Main.level"},
     "inputs": [10]},
    {"class": "Zu.Kivo.PS.TransFunc", "name": "lag", "inputs": [10]}
  ],
  "signals": [
    {"id": 1, "name": "pressure", "type": "INT16", "rate": 20, "class": "Zu.Sig.Kivo", "station": "in",
     "properties": {"variable": ".gInt"}},
    {"id": 10, "name": "setpoint", "type": "DOUBLE", "rate": 20, "generator": {"type": "constant", "value": 4.25}},
    {"id": 20, "name": "lagged", "type": "DOUBLE", "rate": 20, "class": "Zu.Kivo.Sig.TransFunc", "station": "lag",
     "properties": {"inSignal": 10, "numCoeffs": "1", "denCoeffs": "1;0.05"}}
  ]
})";
  ASSERT_EQ(zunHost(config, 10), 0) << output();
  EXPECT_EQ(output(), "") << "no messages";
  const std::string pressure = csv("pressure");
  EXPECT_THAT(pressure, testing::StartsWith("sample,time,value\n"));
  EXPECT_THAT(pressure, testing::EndsWith(",321\n")) << pressure;
  EXPECT_EQ(plc.get<float>(kMain, kLevel), 4.25f);
  // T = 0.05: y = (u + y1) / 2.
  EXPECT_THAT(csv("lagged"),
              testing::StartsWith("sample,time,value\n0,0,2.125\n1,0.05,3.1875\n2,0.1,3.71875\n"));
}

TEST_F(ZunHostTest, PrintsTheStationsMessages) {
  Plc plc;
  const std::string config = R"({
  "plugins": [")" ZUN_KIVO_PLUGIN R"("],
  "realTime": false,
  "stations": [
    {"class": "Zu.Kivo.In", "name": "in", "properties": {"port": ")" + plc.port() + R"("}},
    {"class": "Zu.Kivo.In", "name": "away", "properties": {"port": ")" + std::to_string(deadPort()) + R"("}}
  ],
  "signals": [
    {"id": 1, "class": "Zu.Sig.Kivo", "station": "in", "properties": {"variable": "Main.nothing"}}
  ]
})";
  // Inert stations make the run a failure of its own kind.
  ASSERT_EQ(zunHost(config, 2), 3) << output();
  EXPECT_THAT(output(), testing::HasSubstr("Variable 'Main.nothing' not found\n"));
  EXPECT_THAT(output(), testing::HasSubstr("zun-host: 2 errors reported while the stations set up"));
  EXPECT_THAT(output(), testing::HasSubstr("away: Connecting to 127.0.0.1:"));
}

}  // namespace
