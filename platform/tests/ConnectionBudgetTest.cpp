#include <Pt/Net/AcceptBackoff.h>
#include <Pt/Net/ConnectionBudget.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Pt::Net::AcceptBackoff;
using Pt::Net::ConnectionBudget;
using Pt::Net::ServerLimits;
using namespace std::chrono_literals;

TEST(ConnectionBudgetTest, SlotsAreCappedAndCountRefusals) {
  ServerLimits limits;
  limits.maxConnections = 2;
  ConnectionBudget budget(limits);
  EXPECT_TRUE(budget.admit());
  EXPECT_TRUE(budget.admit());
  EXPECT_FALSE(budget.admit());
  EXPECT_EQ(budget.connections(), 2);
  EXPECT_EQ(budget.refused(), 1u);
  budget.leave();
  EXPECT_TRUE(budget.admit());
  EXPECT_EQ(budget.connections(), 2);
}

TEST(ConnectionBudgetTest, BufferedBytesStayUnderTheCeilingAcrossThreads) {
  ServerLimits limits;
  limits.maxBufferedBytes = 1000;
  ConnectionBudget budget(limits);
  EXPECT_FALSE(budget.reserve(1001));
  EXPECT_TRUE(budget.reserve(1000));
  EXPECT_FALSE(budget.reserve(1)) << "the ceiling is shared, not per buffer";
  budget.release(1000);

  // Eight threads race for 100-byte buffers: never more than ten at once.
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!budget.reserve(100)) continue;
        EXPECT_LE(++granted, 10);
        --granted;
        budget.release(100);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget.buffered(), 0u);
}

TEST(ConnectionBudgetTest, RejectsLimitsThatLeaveNoRoom) {
  ServerLimits noConnection;
  noConnection.maxConnections = 0;
  EXPECT_THROW(ConnectionBudget{noConnection}, std::invalid_argument);
  ServerLimits noBytes;
  noBytes.maxBufferedBytes = 0;
  EXPECT_THROW(ConnectionBudget{noBytes}, std::invalid_argument);
}

TEST(AcceptBackoffTest, DelaysDoubleUpToTheLongestAndASuccessStartsAfresh) {
  AcceptBackoff backoff(10ms, 100ms);
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(backoff.failed());
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 100ms, 100ms}));
  EXPECT_EQ(backoff.failuresInARow(), 6);
  for (int i = 0; i < 1000; ++i) backoff.failed();
  EXPECT_EQ(backoff.failed(), 100ms) << "no overflow after many failures";
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(), 10ms);
  EXPECT_THROW(AcceptBackoff(0ms, 10ms), std::invalid_argument);
  EXPECT_THROW(AcceptBackoff(20ms, 10ms), std::invalid_argument);
}

}  // namespace
