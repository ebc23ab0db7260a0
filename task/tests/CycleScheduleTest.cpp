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

}  // namespace
