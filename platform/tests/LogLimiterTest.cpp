#include <Pt/System/LogLimiter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Pt::System::Logger;
using Pt::System::LogLimiter;
using namespace std::chrono_literals;

struct CollectingSink : Pt::System::LogSink {
  std::mutex m;
  std::vector<std::string> messages;
  void write(const Pt::System::LogRecord& r) override {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(r.message);
  }
};

class LogLimiterTest : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = Logger::setSink(sink_);
    Logger::setLevel("test.limited", 200);
  }
  void TearDown() override { Logger::setSink(previous_); }

  LogLimiter::Ticks clock() {
    return [this] { return nowUs_; };
  }

  std::int64_t nowUs_ = 1'000'000;
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::shared_ptr<Pt::System::LogSink> previous_;
};

TEST_F(LogLimiterTest, BurstPerIntervalThenOneRecordTellsWhatWasLeftOut) {
  LogLimiter limiter(Logger::get("test.limited"), 1000ms, 3, clock());
  int built = 0;
  for (int i = 0; i < 1000; ++i) {
    PT_LOG_LIMITED(limiter, 200, "accept", "cannot accept " << ++built);
    nowUs_ += 10;  // 1000 records in 10 ms
  }
  EXPECT_EQ(built, 3) << "records left out are not built";
  EXPECT_EQ(limiter.suppressed(), 997u);
  EXPECT_EQ(sink_->messages, (std::vector<std::string>{"cannot accept 1", "cannot accept 2", "cannot accept 3"}));

  nowUs_ += 980'000;  // 990 ms: still inside the first interval
  limiter.log(200, "accept", "again");
  EXPECT_EQ(sink_->messages.size(), 3u);
  nowUs_ += 10'000;
  limiter.log(200, "accept", "again");
  ASSERT_EQ(sink_->messages.size(), 4u);
  EXPECT_EQ(sink_->messages.back(), "again (998 more like it not logged)");
  limiter.log(200, "accept", "once more");
  EXPECT_EQ(sink_->messages.back(), "once more") << "the count was told once";
}

TEST_F(LogLimiterTest, KindsHaveTheirOwnWindowsAndDisabledLevelsCountNothing) {
  LogLimiter limiter(Logger::get("test.limited"), 1000ms, 1, clock());
  limiter.log(200, "accept", "a1");
  limiter.log(200, "accept", "a2");
  limiter.log(200, "refused", "r1");
  limiter.log(400, "refused", "not enabled");
  EXPECT_EQ(sink_->messages, (std::vector<std::string>{"a1", "r1"}));
  EXPECT_EQ(limiter.suppressed(), 1u);
}

TEST_F(LogLimiterTest, RejectsAnEmptyIntervalOrBurst) {
  EXPECT_THROW(LogLimiter(Logger::get("test.limited"), 0ms, 1), std::invalid_argument);
  EXPECT_THROW(LogLimiter(Logger::get("test.limited"), 1000ms, 0), std::invalid_argument);
}

}  // namespace
