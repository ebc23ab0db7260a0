#include <kivo/task/Watchdog.h>

#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace kivo::task::testing;
using kivo::task::Task;
using kivo::task::Watchdog;
using namespace std::chrono_literals;

/// Lets the test give signs of life and run single checks by hand.
struct TestWatchdog : Watchdog {
  using Watchdog::signOfLife;
  void check(int times = 1) {
    for (int i = 0; i < times; ++i) static_cast<Task&>(*this).onExecute();
  }
};

/// A task that counts the violations the watchdog reports for it.
class WatchedTask : public Task {
public:
  explicit WatchedTask(std::uint64_t period) : Task(period, false, 0) {}
  ~WatchedTask() override { stop(); }
  void onExecute() override { cycles.bump(); }
  void onCycleViolation() override { violations.bump(); }

  Counter cycles;
  Counter violations;
};

TEST(WatchdogTest, IsANamedTaskWithItsOwnPeriod) {
  Watchdog watchdog;
  EXPECT_EQ(watchdog.name(), "Watchdog");
  EXPECT_EQ(watchdog.resolution(), 1'100'000u);
  EXPECT_THROW(watchdog.registerTask(nullptr), std::invalid_argument);
}

TEST(WatchdogTest, ChecksOnceEveryPeriodAndReportsEachMissedPeriodOnce) {
  TestWatchdog watchdog;
  WatchedTask three(3'000'000);
  WatchedTask uneven(2'500'000);
  watchdog.registerTask(&three);
  watchdog.registerTask(&uneven);

  watchdog.check(3);  // registering counts as a sign of life
  EXPECT_EQ(three.violations.count(), 0);
  watchdog.check(2);
  EXPECT_EQ(three.violations.count(), 0);
  watchdog.check();  // third check of a period without a sign of life
  EXPECT_EQ(three.violations.count(), 1);
  watchdog.check(2);
  EXPECT_EQ(three.violations.count(), 1);
  watchdog.check();  // the next period began with the flag clear
  EXPECT_EQ(three.violations.count(), 2);

  watchdog.check();
  watchdog.signOfLife(&three);
  watchdog.check(2);
  EXPECT_EQ(three.violations.count(), 2);
  watchdog.check(3);
  EXPECT_EQ(three.violations.count(), 3);

  watchdog.check(30);
  EXPECT_EQ(uneven.violations.count(), 0);  // 2.5 ms is never reached in 1 ms steps
  watchdog.unregisterTask(&three);
  watchdog.unregisterTask(&uneven);
}

TEST(WatchdogTest, UnregisteredAndUnknownTasksAreIgnored) {
  TestWatchdog watchdog;
  WatchedTask task(1'000'000);
  WatchedTask stranger(1'000'000);
  watchdog.signOfLife(&stranger);
  watchdog.unregisterTask(&stranger);
  watchdog.registerTask(&task);
  watchdog.check(2);
  EXPECT_EQ(task.violations.count(), 1);
  watchdog.unregisterTask(&task);
  watchdog.unregisterTask(&task);
  watchdog.check(5);
  EXPECT_EQ(task.violations.count(), 1);
  EXPECT_EQ(stranger.violations.count(), 0);
}

TEST(WatchdogTest, RunningTaskSignsLifeOncePerCycle) {
  TestWatchdog watchdog;
  WatchedTask task(3'000'000);
  watchdog.registerTask(&task);
  watchdog.check(3);  // spends the sign of life that registering gave
  task.start();
  ASSERT_TRUE(task.cycles.waitFor(2));
  watchdog.check(3);
  EXPECT_EQ(task.violations.count(), 0);
  task.stop();
  watchdog.check(3);  // the period in which the task stopped may hold a sign
  const int afterStop = task.violations.count();
  EXPECT_LE(afterStop, 1);
  watchdog.check(3);
  EXPECT_EQ(task.violations.count(), afterStop + 1);
  watchdog.unregisterTask(&task);
}

TEST(WatchdogTest, RegisteringWithAnotherWatchdogMovesTheTask) {
  TestWatchdog first, second;
  WatchedTask task(1'000'000);
  first.registerTask(&task);
  second.registerTask(&task);
  first.check(4);
  EXPECT_EQ(task.violations.count(), 0);
  second.check(2);
  EXPECT_EQ(task.violations.count(), 1);
  task.start();
  ASSERT_TRUE(task.cycles.waitFor(2));
  second.check(1);
  EXPECT_EQ(task.violations.count(), 1);
  task.stop();
  second.unregisterTask(&task);
}

TEST(WatchdogTest, StartRunsTheCheckThreadAndStopEndsIt) {
  Watchdog watchdog;
  WatchedTask silent(3'000'000);  // never started, so never signs life
  watchdog.registerTask(&silent);
  watchdog.start();
  ASSERT_TRUE(silent.violations.waitFor(2));
  watchdog.stop();
  const int atStop = silent.violations.count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(silent.violations.count(), atStop);
  watchdog.unregisterTask(&silent);
}

// Whichever goes first, nothing calls into the one that is gone.
TEST(WatchdogTest, TaskAndWatchdogMayBeDestroyedInEitherOrder) {
  {
    auto watchdog = std::make_unique<Watchdog>();
    WatchedTask task(1'000'000);
    watchdog->registerTask(&task);
    watchdog->start();
    task.start();
    ASSERT_TRUE(task.cycles.waitFor(3));
    watchdog.reset();
    const int cycles = task.cycles.count();
    ASSERT_TRUE(task.cycles.waitFor(cycles + 3));  // runs on without its watchdog
  }
  {
    TestWatchdog watchdog;
    auto task = std::make_unique<WatchedTask>(1'000'000);
    watchdog.registerTask(task.get());
    task->start();
    ASSERT_TRUE(task->cycles.waitFor(2));
    task.reset();
    watchdog.check(5);
  }
}

}  // namespace
