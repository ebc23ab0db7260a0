#include "CycleSchedule.h"

#include <gtest/gtest.h>

namespace {

using kivo::task::CycleSchedule;
using kivo::task::timerSettingFor;

TEST(TimerSettingTest, PeriodIsArmedInWhole100NanosecondUnits) {
  struct Row {
    const char* name;
    std::uint64_t period;
    time_t seconds;
    long nanoseconds;
  };
  const Row rows[] = {
      {"150 ns arms 100 ns", 150, 0, 100},
      {"99 ns arms 0, which expires at once", 99, 0, 1},
      {"0 ns expires at once", 0, 0, 1},
      {"1 ms", 1'000'000, 0, 1'000'000},
      {"just under a second", 999'999'999, 0, 999'999'900},
      {"2.5 s", 2'500'000'050, 2, 500'000'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CycleSchedule schedule(row.period);
    const itimerspec setting = timerSettingFor(schedule.begin(1'000));
    EXPECT_EQ(setting.it_value.tv_sec, row.seconds);
    EXPECT_EQ(setting.it_value.tv_nsec, row.nanoseconds);
    EXPECT_EQ(setting.it_interval.tv_sec, 0);
    EXPECT_EQ(setting.it_interval.tv_nsec, 0);
  }
}

// Each step: the cycle starts at `start` (the timer woke then), the body
// ends at `end`; the schedule answers the armed time in 100 ns units and
// keeps the due time of the cycle.
TEST(CycleScheduleTest, DueTimesFollowThePeriodAndRebaseOnlyAfterAnOverrun) {
  struct Step {
    const char* name;
    std::int64_t start, end;
    std::int64_t due;
    std::uint64_t armed;
    bool waitFails = false;
  };
  const Step steps[] = {
      {"first cycle starts the schedule", 0, 200, 0, 10},
      {"a late wake-up arms the rest of the period", 1'050, 1'100, 1'000, 9},
      {"on time", 2'000, 2'100, 2'000, 10},
      {"late by less than a period keeps the grid", 3'990, 3'995, 3'000, 0},
      {"late by a full period starts afresh", 5'000, 5'100, 5'000, 10},
      {"a body past the next due time rebases", 6'000, 7'500, 6'000, 10},
      {"after the overrun the grid starts at the late start", 7'500, 7'600, 7'500, 10},
      {"a failed wait rebases too", 8'500, 8'600, 8'500, 10, true},
      {"after the failed wait", 9'700, 9'800, 9'700, 10},
  };
  CycleSchedule schedule(1'000);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(schedule.begin(step.start), step.armed);
    EXPECT_EQ(schedule.due(), step.due);
    schedule.bodyEnded(step.end);
    if (step.waitFails) schedule.waitFailed();
  }
}

TEST(CycleScheduleTest, LateWakeUpsDoNotDrift) {
  CycleSchedule schedule(1'000'000);
  std::int64_t now = 0;
  for (int cycle = 0; cycle < 10'000; ++cycle) {
    const std::uint64_t armed = schedule.begin(now);
    ASSERT_EQ(schedule.due(), std::int64_t{cycle} * 1'000'000);
    schedule.bodyEnded(now + 1'000);
    // The timer expires when armed and the thread wakes 30 us later.
    now += static_cast<std::int64_t>(armed) * 100 + 30'000;
  }
}

}  // namespace
