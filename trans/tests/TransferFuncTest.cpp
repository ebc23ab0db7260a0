#include <kivo/trans/TransferFunc.h>

#include "BackwardDifference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::trans::TransferFunc;
using kivo::trans::testing::backwardDifference;
using kivo::trans::testing::DirectFormFilter;

TransferFunc started(const std::vector<double>& num, const std::vector<double>& den, double rate) {
  TransferFunc f(num.data(), num.size(), den.data(), den.size());
  f.restart(rate);
  return f;
}

// A step, a ramp and a sine so that every derivative stage carries signal.
double testInput(int k) {
  if (k < 5) return 0.0;
  return 1.0 + 0.02 * k + 0.5 * std::sin(0.3 * k);
}

TEST(TransferFuncTest, StaticCasesAndFirstOrderStep) {
  EXPECT_DOUBLE_EQ(started({1}, {1}, 10).y(3.25), 3.25);
  EXPECT_DOUBLE_EQ(started({2}, {4}, 10).y(3.0), 1.5);

  TransferFunc lag = started({1}, {1, 1}, 1);
  EXPECT_DOUBLE_EQ(lag.y(1), 0.5);
  EXPECT_DOUBLE_EQ(lag.y(1), 0.75);
  EXPECT_DOUBLE_EQ(lag.y(1), 0.875);
}

struct Case {
  const char* name;
  std::vector<double> num;
  std::vector<double> den;
  double rate;
};

// Every supported order with one to four numerator coefficients.
std::vector<Case> discretisationCases() {
  return {
      {"order0 num1", {2.0}, {4.0}, 100},
      {"order0 num2", {1.0, 0.5}, {2.0}, 100},
      {"order0 num4", {1.0, 0.3, 0.02, 0.001}, {1.5}, 50},
      {"order1 num1", {1.0}, {1.0, 0.2}, 100},
      {"order1 num2", {1.0, 0.05}, {1.0, 0.2}, 100},
      {"order1 num3", {0.5, 0.1, 0.01}, {2.0, 0.3}, 20},
      {"order1 num4", {1.0, 0.2, 0.03, 0.004}, {1.0, 0.5}, 1000},
      {"order2 num1", {4.0}, {4.0, 0.8, 1.0}, 100},
      {"order2 num2", {1.0, 0.4}, {1.0, 0.6, 0.25}, 100},
      {"order2 num3", {1.0, 0.4, 0.04}, {1.0, 0.6, 0.25}, 10},
      {"order2 num4", {0.2, 0.4, 0.04, 0.002}, {1.0, 1.2, 0.3}, 250},
      {"order3 num1", {1.0}, {1.0, 1.5, 0.75, 0.125}, 100},
      {"order3 num2", {1.0, 2.0}, {1.0, 1.5, 0.75, 0.125}, 100},
      {"order3 num3", {1.0, 0.3, 0.5}, {2.0, 1.0, 0.5, 0.1}, 40},
      {"order3 num4", {1.0, 0.3, 0.03, 0.001}, {1.0, 1.5, 0.75, 0.125}, 100},
  };
}

TEST(TransferFuncTest, EqualsBackwardDifferenceDiscretisation) {
  for (const Case& c : discretisationCases()) {
    SCOPED_TRACE(c.name);
    TransferFunc f = started(c.num, c.den, c.rate);
    DirectFormFilter reference(backwardDifference(c.num, c.den, c.rate));
    double peak = 0.0;
    std::vector<double> got, want;
    for (int k = 0; k < 400; ++k) {
      got.push_back(f.y(testInput(k)));
      want.push_back(reference.step(testInput(k)));
      peak = std::max(peak, std::abs(want.back()));
    }
    ASSERT_GT(peak, 0.0);
    for (std::size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[k], 1e-9 * peak) << "sample " << k;
  }
}

TEST(TransferFuncTest, SettlesAtInputOverD0ForConstantInput) {
  // Derivative terms of the numerator vanish in steady state.
  for (const Case& c : discretisationCases()) {
    SCOPED_TRACE(c.name);
    TransferFunc f = started(c.num, c.den, c.rate);
    double y = 0.0;
    for (int k = 0; k < 20000; ++k) y = f.y(3.0);
    EXPECT_NE(y, 0.0);
    EXPECT_NEAR(y, 3.0 * c.num[0] / c.den[0], 1e-6);
  }
}

TEST(TransferFuncTest, RestartRefusesBadDenominatorsAndChangesNothing) {
  const std::vector<double> num{1.0, 0.1};
  const std::vector<double> den{1.0, 0.5};
  TransferFunc f = started(num, den, 10);
  f.y(1.0);
  f.y(2.0);
  const TransferFunc untouched = f;

  const std::vector<double> five{1, 1, 1, 1, 1};
  f.init(num.data(), num.size(), five.data(), five.size());
  try {
    f.restart(1000);
    FAIL() << "restart accepted a fourth-order denominator";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "only  maximum third order transfer funtions supported");
  }
  f.init(num.data(), num.size(), nullptr, 0);
  EXPECT_THROW(f.restart(1000), std::length_error);

  // Back to the old coefficients without a restart: period and histories
  // must be those of before the failed calls.
  f.init(num.data(), num.size(), den.data(), den.size());
  TransferFunc reference = untouched;
  for (double x : {3.0, -1.0, 0.5}) EXPECT_DOUBLE_EQ(f.y(x), reference.y(x));
}

TEST(TransferFuncTest, RestartKeepsHistoriesThatFit) {
  const std::vector<double> num{1.0, 0.2};
  const std::vector<double> den{1.0, 0.5, 0.1};
  TransferFunc f = started(num, den, 10);
  TransferFunc uninterrupted = f;
  for (double x : {1.0, 2.0, 4.0}) {
    f.y(x);
    uninterrupted.y(x);
  }
  f.restart(10);
  f.restart(10);
  for (double x : {1.0, 0.0, -2.0}) EXPECT_DOUBLE_EQ(f.y(x), uninterrupted.y(x));

  // A numerator growing from one to two coefficients keeps r0 and adds r1 at 0.
  const std::vector<double> one{1.0};
  const std::vector<double> two{1.0, 1.0};
  const std::vector<double> unit{1.0};
  TransferFunc g = started(one, unit, 4);  // T = 0.25
  g.y(2.0);
  g.init(two.data(), two.size(), unit.data(), unit.size());
  g.restart(4);
  // r0 = 3, r1 = (3 - 2) / 0.25 = 4, u = 3 + 4
  EXPECT_DOUBLE_EQ(g.y(3.0), 7.0);
  // r0 = 3, r1 = 0 (r2 would need a third coefficient)
  EXPECT_DOUBLE_EQ(g.y(3.0), 3.0);
}

TEST(TransferFuncTest, CallOperatorAndCopiesShareTheSemanticsOfY) {
  const std::vector<double> num{1.0, 0.3, 0.05};
  const std::vector<double> den{1.0, 0.7, 0.2, 0.05};
  TransferFunc viaY = started(num, den, 50);
  TransferFunc mixed = viaY;
  TransferFunc copy;
  for (int k = 0; k < 30; ++k) {
    const double want = viaY.y(testInput(k));
    EXPECT_DOUBLE_EQ(k % 2 ? mixed(testInput(k)) : mixed.y(testInput(k)), want);
    if (k == 14) copy = viaY;
  }
  // The copy taken at sample 14 replays samples 15.. like the original did.
  TransferFunc replay = started(num, den, 50);
  for (int k = 0; k < 15; ++k) replay.y(testInput(k));
  for (int k = 15; k < 30; ++k) EXPECT_DOUBLE_EQ(copy.y(testInput(k)), replay.y(testInput(k)));
}

TEST(TransferFuncTest, UnstartedOrEmptyFunctionsYieldZero) {
  const std::vector<double> num{1.0, 1.0};
  const std::vector<double> den{1.0, 1.0};
  TransferFunc notStarted(num.data(), num.size(), den.data(), den.size());
  EXPECT_EQ(notStarted.y(1.0), 0.0);
  EXPECT_EQ(TransferFunc().y(1.0), 0.0);

  TransferFunc grown = started(num, den, 10);
  const std::vector<double> longer{1.0, 1.0, 1.0};
  grown.init(longer.data(), longer.size(), den.data(), den.size());
  EXPECT_EQ(grown.y(1.0), 0.0);  // init without restart

  TransferFunc noNumerator = started({}, den, 10);
  EXPECT_EQ(noNumerator.y(1.0), 0.0);
}

}  // namespace
