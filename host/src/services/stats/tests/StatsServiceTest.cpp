#include "StatsService.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>
#include <kivo/host/TaskStatistics.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kivo::host::TaskStatistics;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(TaskStatisticsTest, BucketsCoverEveryLatenessWithinAnEighth) {
  std::size_t last = 0;
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{31}, std::int64_t{32}, std::int64_t{255}, std::int64_t{256},
                          std::int64_t{1000}, std::int64_t{123456}, std::int64_t{999'999'999},
                          std::int64_t{1} << 47, std::int64_t{1} << 60}) {
    SCOPED_TRACE(ns);
    const auto bucket = TaskStatistics::bucketOf(ns);
    ASSERT_LT(bucket, TaskStatistics::kBuckets);
    EXPECT_GE(bucket, last);  // in order
    last = bucket;
    EXPECT_GT(TaskStatistics::bucketEnd(bucket), ns);
    if (bucket > 0) {
      EXPECT_LE(TaskStatistics::bucketEnd(bucket - 1), ns);
    }
    if (ns >= 256 && bucket + 1 < TaskStatistics::kBuckets) {
      EXPECT_LE(TaskStatistics::bucketEnd(bucket) - TaskStatistics::bucketEnd(bucket - 1), ns / 8 + 1);
    }
  }
  EXPECT_EQ(TaskStatistics::bucketOf(-5), 0u);  // a clock step back counts as on time
}

TEST(TaskStatisticsTest, CountsCyclesTimesAndPercentilesOverAWindowAndSinceStart) {
  TaskStatistics stats;
  EXPECT_EQ(stats.snapshot().execMin, 0);
  EXPECT_EQ(stats.snapshot().latePercentile(0.99), 0);
  // 98 cycles 10 us late, one 1 ms and one 5 ms; execution 100 us, one overrun of 2 ms.
  for (int i = 0; i < 98; ++i) stats.record(10'000, 100'000, false);
  stats.record(1'000'000, 100'000, false);
  stats.record(5'000'000, 2'000'000, true);
  const auto first = stats.snapshot();
  EXPECT_EQ(first.cycles, 100u);
  EXPECT_EQ(first.overruns, 1u);
  EXPECT_EQ(first.execLast, 2'000'000);
  EXPECT_EQ(first.execMin, 100'000);
  EXPECT_EQ(first.execMax, 2'000'000);
  EXPECT_EQ(first.execMean(), (99 * 100'000 + 2'000'000) / 100);
  EXPECT_EQ(first.lateMax, 5'000'000);
  const auto p50 = first.latePercentile(0.5), p99 = first.latePercentile(0.99);
  EXPECT_GT(p50, 10'000);
  EXPECT_LE(p50, 10'000 + 10'000 / 8);
  EXPECT_GT(p99, 1'000'000);
  EXPECT_LE(p99, 1'000'000 + 1'000'000 / 8);
  EXPECT_EQ(first.latePercentile(1.0), 5'000'000);  // capped by the exact maximum

  // The next window: 10 cycles 200 us late.
  for (int i = 0; i < 10; ++i) stats.record(200'000, 50'000, false);
  stats.addWatchdogViolation();
  const auto second = stats.snapshot();
  const auto window = TaskStatistics::window(second, first);
  EXPECT_EQ(window.cycles, 10u);
  EXPECT_EQ(window.overruns, 0u);
  EXPECT_EQ(window.watchdogViolations, 1u);
  EXPECT_EQ(window.execMean(), 50'000);
  EXPECT_GT(window.lateMax, 200'000);
  EXPECT_LE(window.lateMax, 200'000 + 200'000 / 8);
  EXPECT_EQ(window.latePercentile(0.5), window.lateMax);
  EXPECT_EQ(second.lateMax, 5'000'000);
  EXPECT_EQ(second.execMin, 50'000);
}

TEST(TaskStatisticsTest, TheLineShowsEveryFigureInMicroseconds) {
  TaskStatistics stats;
  stats.record(1'500, 20'000, false);
  stats.record(2'500, 40'000, true);
  const auto s = stats.snapshot();
  const std::string line = kivo::host::formatStatistics("Main", s, s);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(task Main: cycles 2 overruns 1 watchdog 0 exec last/min/mean/max )"
                                                R"(40\.0/20\.0/30\.0/40\.0 us late p50/p99/max )"
                                                R"(1\.[0-9]/2\.5/2\.5 us \(window\) 1\.[0-9]/2\.5/2\.5 us \(since start\))")))
      << line;
}

TEST(StatsServiceTest, PrintsALinePerTaskAtEveryIntervalAndASummaryAtExit) {
  kivo::host::ControllerOptions options;
  options.image = KIVO_ENGINE_IMAGE;
  options.programs = {"Counter", "Idle"};
  options.period = 1ms;
  options.cycles = 100;
  std::ostringstream out, err;
  kivo::host::Controller host(options, out, err);
  host.load();
  host.addService(std::make_unique<kivo::host::StatsService>(30ms));
  host.start();
  EXPECT_EQ(host.run(), 0) << err.str();
  const std::string text = out.str();
  std::istringstream lines(text);
  int counter = 0, idle = 0;
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("task Counter: ", 0) == 0) ++counter, last = line;
    if (line.rfind("task Idle: ", 0) == 0) ++idle;
  }
  EXPECT_GE(counter, 2) << text;  // at least one interval and the summary
  EXPECT_EQ(counter, idle);
  EXPECT_THAT(last, HasSubstr("task Counter: cycles 100 "));
  EXPECT_EQ(host.programs().front()->statistics().snapshot().cycles, 100u);
}

}  // namespace
