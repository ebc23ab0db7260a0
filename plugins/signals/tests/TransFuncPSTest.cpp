// The transfer-function station, loaded as the host loads it.
#include <zun/core/Host.h>

#include <zun/core/ProcessStation.h>
#include <zun/core/Signal.h>

#include <kivo/trans/TransferFunc.h>

#include "PlcFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zun::core::Host;
using zun::core::ProcessStation;
using zun::kivo::test::settings;

/// What an independent transfer function gives for the same input.
std::vector<double> filtered(const std::vector<double>& num, const std::vector<double>& den, double rate,
                             const std::vector<double>& input) {
  kivo::trans::TransferFunc f(num.data(), num.size(), den.data(), den.size());
  f.restart(rate);
  std::vector<double> out;
  for (double x : input) out.push_back(f.y(x));
  return out;
}

class TransFuncStationTest : public testing::Test {
protected:
  TransFuncStationTest() {
    host.loadPlugin(ZUN_KIVO_PLUGIN);
    host.setRealTime(false);
    host.setEventRate(10);
    station = &host.addStation("Zu.Kivo.PS.TransFunc", "tf");
  }

  zun::core::Signal& output(unsigned id, unsigned in, const std::string& num, const std::string& den,
                            unsigned type = zun::core::kDouble, double rate = 40) {
    zun::core::Signal& s = host.addSignal("Zu.Kivo.Sig.TransFunc", *station, id, settings("y" + std::to_string(id), type, rate));
    host.setProperty(s, "inSignal", std::uint32_t{in});
    host.setProperty(s, "numCoeffs", num);
    host.setProperty(s, "denCoeffs", den);
    return s;
  }

  Host host;
  ProcessStation* station = nullptr;
};

TEST_F(TransFuncStationTest, FiltersEverySampleOfTheInputsItIsGiven) {
  // 40 Hz at 10 events a second: blocks of four samples. Signals 1 and 2
  // share a source; the station takes only 2 of it, so its values are not
  // where a source index of 0 would find them.
  host.addInputSignal(1, settings("other", zun::core::kDouble, 40), [](std::uint64_t, double) { return 100.0; });
  host.addInputSignal(2, settings("step", zun::core::kDouble, 40),
                      [](std::uint64_t k, double) { return k >= 2 ? 1.0 : 0.0; });
  host.addInputSignal(3, settings("undriven", zun::core::kDouble, 40), [](std::uint64_t k, double) { return 1.0 * k; });
  output(10, 2, "1", "1;0.1");                // first order lag
  output(11, 2, "2;;0.5;", "1; 0.2;0.01");     // second order, numerator with a derivative
  output(12, 2, "1", "1;0.3;0.03;0.001", zun::core::kFloat);  // third order into a FLOAT signal
  host.connect(*station, 2);
  host.connect(*station, 3);
  host.initialize();
  host.start();
  host.runEvents(3);
  host.stop();

  std::vector<double> step;
  for (int k = 0; k < 12; ++k) step.push_back(k >= 2 ? 1.0 : 0.0);
  EXPECT_EQ(host.recorded(10), filtered({1}, {1, 0.1}, 40, step));
  EXPECT_EQ(host.recorded(11), filtered({2, 0.5}, {1, 0.2, 0.01}, 40, step));
  std::vector<double> asFloat;
  for (double y : filtered({1}, {1, 0.3, 0.03, 0.001}, 40, step)) asFloat.push_back(static_cast<float>(y));
  EXPECT_EQ(host.recorded(12), asFloat);
  EXPECT_GT(host.recorded(10).back(), 0.5) << "the step came through, not the other signal";
}

TEST_F(TransFuncStationTest, DenominatorBeyondThirdOrderFailsTheStart) {
  host.addInputSignal(1, settings("in", zun::core::kDouble, 10), [](std::uint64_t, double) { return 1.0; });
  output(10, 1, "1", "1;1;1;1;1");
  host.connect(*station, 1);
  host.initialize();
  try {
    host.start();
    FAIL() << "started";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("onStart failed: only  maximum third order transfer funtions supported"));
  }
}

}  // namespace
