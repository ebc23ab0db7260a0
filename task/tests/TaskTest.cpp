#include <kivo/task/Task.h>

#include "CycleSchedule.h"
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace kivo::task::testing;
using kivo::task::Task;
using namespace std::chrono_literals;

class TaskTest : public LogCapture {};

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool threadExists(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// The process's memory mappings: how many, and their address space in all.
struct Mappings {
  int count = 0;
  std::uint64_t bytes = 0;
};

Mappings mappings() {
  Mappings m;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ', dash);
    ++m.count;
    m.bytes += std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16) - std::stoull(line.substr(0, dash), nullptr, 16);
  }
  return m;
}

TEST_F(TaskTest, ZeroPeriodRunsTheBodyOnceAndStopReturnsAtOnce) {
  Counter calls;
  FunctionTask task(0, [&] { calls.bump(); });
  task.start();
  ASSERT_TRUE(calls.waitFor(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.count(), 1);
  const auto before = Clock::now();
  task.stop();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(calls.count(), 1);
  EXPECT_TRUE(records().empty());
}

TEST_F(TaskTest, BodyRunsCyclicallyUntilStoppedAndCanStartAgain) {
  Counter calls;
  FunctionTask task(2'000'000, [&] { calls.bump(); });
  task.start();
  ASSERT_TRUE(calls.waitFor(5));
  EXPECT_THROW(task.start(), std::logic_error);
  task.stop();
  const int atStop = calls.count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.count(), atStop);

  task.start();
  ASSERT_TRUE(calls.waitFor(atStop + 3));
  task.stop();
  EXPECT_TRUE(records().empty());
}

TEST_F(TaskTest, StopBeforeStartDoesNothing) {
  Counter calls;
  FunctionTask task(1'000'000, [&] { calls.bump(); });
  task.stop();
  task.stop();
  EXPECT_FALSE(task.isSelfTask());
  EXPECT_EQ(calls.count(), 0);
}

TEST_F(TaskTest, IsSelfTaskOnlyOnTheTaskThreadWhileItIsRecorded) {
  Counter calls;
  Task* self = nullptr;
  std::atomic<int> selfInBody{0};
  FunctionTask task(1'000'000, [&] {
    if (self->isSelfTask()) ++selfInBody;
    calls.bump();
  });
  self = &task;
  EXPECT_FALSE(task.isSelfTask());
  task.start();
  ASSERT_TRUE(calls.waitFor(3));
  EXPECT_FALSE(task.isSelfTask());
  bool onOtherThread = true;
  std::thread other([&] { onOtherThread = task.isSelfTask(); });
  other.join();
  EXPECT_FALSE(onOtherThread);
  task.stop();
  EXPECT_EQ(selfInBody.load(), calls.count());
  EXPECT_FALSE(task.isSelfTask());
}

TEST_F(TaskTest, IsSelfTaskTellsTasksApartOnTheirThreads) {
  Counter calls;
  std::atomic<int> mixedUp{0};
  using Owned = std::unique_ptr<FunctionTask>;
  Owned first, second;
  auto body = [&](const Owned& own, const Owned& other) {
    return [&] {
      if (!own->isSelfTask() || other->isSelfTask()) ++mixedUp;
      calls.bump();
    };
  };
  first = std::make_unique<FunctionTask>(1'000'000, body(first, second));
  second = std::make_unique<FunctionTask>(1'000'000, body(second, first));
  first->start();
  second->start();
  ASSERT_TRUE(calls.waitFor(6));
  first->stop();
  second->stop();
  EXPECT_EQ(mixedUp.load(), 0);
}

TEST_F(TaskTest, ResolutionNameAndUnusedArguments) {
  for (std::uint64_t period : {std::uint64_t{0}, std::uint64_t{99}, std::uint64_t{150}, std::uint64_t{1'000'001},
                               std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(period);
    FunctionTask task(period, [] {});
    EXPECT_EQ(task.resolution(), period);
  }
  FunctionTask task(1'000'000, [] {});
  EXPECT_EQ(task.name(), "");
  task.setName("cycle");
  task.setName(task.name());
  EXPECT_EQ(task.name(), "cycle");
  task.setHightsPriority();
  EXPECT_EQ(task.resolution(), 1'000'000u);
}

TEST_F(TaskTest, StopWaitsForTheCurrentCycleTimer) {
  Counter calls;
  std::atomic<Clock::rep> firstStart{0};
  FunctionTask task(200'000'000, [&] {
    if (calls.count() == 0) firstStart = Clock::now().time_since_epoch().count();
    calls.bump();
  });
  task.start();
  ASSERT_TRUE(calls.waitFor(1));
  task.stop();
  const auto stopped = Clock::now();
  EXPECT_EQ(calls.count(), 1);
  EXPECT_GE(stopped - Clock::time_point(Clock::duration(firstStart.load())), 190ms);
}

// A body that overruns its period starts the next cycle at once; the
// schedule then re-bases on that start rather than catching up.
TEST_F(TaskTest, LongBodyStartsTheNextCycleAtOnceWithoutARecord) {
  constexpr auto kPeriod = 100ms;
  Counter calls;
  std::vector<Clock::time_point> starts, ends;
  std::mutex m;
  FunctionTask task(100'000'000, [&] {
    const auto start = Clock::now();
    if (calls.count() == 0) std::this_thread::sleep_for(kPeriod * 3 / 2);
    {
      std::lock_guard<std::mutex> lock(m);
      starts.push_back(start);
      ends.push_back(Clock::now());
    }
    calls.bump();
  });
  task.start();
  ASSERT_TRUE(calls.waitFor(3));
  task.stop();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_LT(starts[1] - ends[0], kPeriod * 2 / 5);
  EXPECT_GE(starts[2] - starts[1], kPeriod * 9 / 10);
  EXPECT_TRUE(records().empty());
}

TEST_F(TaskTest, EachCycleKnowsWhenItWasDueAndWhenItStarted) {
  constexpr std::int64_t kPeriod = 50'000'000;
  Counter calls;
  std::vector<std::pair<std::int64_t, std::int64_t>> cycles;  // due, start
  std::mutex m;
  FunctionTask* self = nullptr;
  FunctionTask task(kPeriod, [&] {
    std::lock_guard<std::mutex> lock(m);
    cycles.emplace_back(self->cycleDue(), self->cycleStart());
    // The third cycle overruns: the fourth starts at once and the schedule
    // starts again from it.
    if (cycles.size() == 3) std::this_thread::sleep_for(std::chrono::nanoseconds(kPeriod * 3 / 2));
    calls.bump();
  });
  self = &task;
  task.start();
  ASSERT_TRUE(calls.waitFor(6));
  task.stop();
  std::lock_guard<std::mutex> lock(m);
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(cycles[i].second, cycles[i].first);  // never before it was due
    if (i == 0 || i == 3) {
      EXPECT_EQ(cycles[i].first, cycles[i].second);  // due at its start
    } else {
      EXPECT_EQ(cycles[i].first, cycles[i - 1].first + kPeriod);  // one period after the last
    }
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(TaskTest, ExceptionFromTheBodyIsLoggedAndEndsTheThread) {
  struct Row {
    const char* name;
    int level;
    bool recorded;
  };
  for (const Row& row : {Row{"enabled", 200, true}, Row{"below the record's level", 199, false}}) {
    SCOPED_TRACE(row.name);
    Pt::System::Logger::setLevel("kivo.task.TaskImpl", row.level);
    Counter calls;
    FunctionTask task(1'000'000, [&] {
      calls.bump();
      if (calls.count() == 2) throw std::runtime_error("sensor bus lost");
    });
    task.start();
    ASSERT_TRUE(calls.waitFor(2));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.count(), 2);
    const auto before = Clock::now();
    task.stop();
    EXPECT_LT(Clock::now() - before, 2s);
    const auto got = records();
    if (row.recorded) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].logger, "kivo.task.TaskImpl");
      EXPECT_EQ(got[0].level, 200);
      EXPECT_EQ(got[0].message, "sensor bus lost");
    } else {
      EXPECT_TRUE(got.empty());
    }
    clearRecords();
  }
}

TEST(CycleViolationTextTest, WholeMillisecondsTruncated) {
  EXPECT_EQ(kivo::task::cycleViolationText(500'000), "Cycle violation expected = 0(ms) ");
  EXPECT_EQ(kivo::task::cycleViolationText(2'999'999), "Cycle violation expected = 2(ms) ");
  EXPECT_EQ(kivo::task::cycleViolationText(120'000'000'000), "Cycle violation expected = 120000(ms) ");
}

// The thread takes the highest FIFO priority when the process may have it,
// and runs all the same when it may not.
TEST_F(TaskTest, TaskThreadRunsAtTheHighestFifoPriorityWherePermitted) {
  bool permitted = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();

  Counter calls;
  std::atomic<int> policy{-1}, priority{-1};
  FunctionTask task(0, [&] {
    sched_param param{};
    int p = 0;
    pthread_getschedparam(pthread_self(), &p, &param);
    policy = p;
    priority = param.sched_priority;
    calls.bump();
  });
  task.start();
  ASSERT_TRUE(calls.waitFor(1));
  task.stop();
  if (permitted) {
    EXPECT_EQ(policy.load(), SCHED_FIFO);
    EXPECT_EQ(priority.load(), sched_get_priority_max(SCHED_FIFO));
  } else {
    EXPECT_EQ(policy.load(), SCHED_OTHER);
  }
}

// A concrete task without a stop in its destructor: the base stops the
// thread, which is inside the body while the derived part goes. The gate
// lives outside the task, so the body never touches destroyed members; the
// long period keeps a second cycle from starting before the base stops.
TEST_F(TaskTest, DestroyingARunningTaskStopsItsThread) {
  struct Gate {
    Pt::System::Mutex m;
    Pt::System::Condition cv;
    bool open KIVO_GUARDED_BY(m) = false;
    std::atomic<pid_t> tid{0};
  };
  struct GatedTask : Task {
    GatedTask(Counter& entered, Gate& gate) : Task(100'000'000, false, 0), entered(entered), gate(gate) {}
    ~GatedTask() override {
      Pt::System::MutexLock lock(gate.m);
      gate.open = true;
      gate.cv.broadcast();
    }
    void onExecute() override {
      // Only locals from here on: the wait ends after the derived part went.
      Gate& g = gate;
      g.tid = currentThreadId();
      entered.bump();
      Pt::System::MutexLock lock(g.m);
      while (!g.open) g.cv.wait(g.m);
    }
    Counter& entered;
    Gate& gate;
  };
  Counter entered;
  Gate gate;
  pid_t tid = 0;
  {
    GatedTask task(entered, gate);
    task.start();
    ASSERT_TRUE(entered.waitFor(1));
    tid = gate.tid;
    EXPECT_TRUE(threadExists(tid));
  }
  EXPECT_FALSE(threadExists(tid));
  EXPECT_EQ(entered.count(), 1);
}

TEST_F(TaskTest, KillEndsAHangingBodyAtOnce) {
  Counter entered;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> leftBody{false};
  Task* self = nullptr;
  std::atomic<bool> selfBeforeKill{false};
  FunctionTask task(1'000'000, [&] {
    tid = currentThreadId();
    selfBeforeKill = self->isSelfTask();
    entered.bump();
    for (;;) std::this_thread::sleep_for(1ms);  // hangs until killed
    leftBody = true;
  });
  self = &task;
  task.start();
  ASSERT_TRUE(entered.waitFor(1));
  EXPECT_TRUE(selfBeforeKill.load());
  task.kill();
  EXPECT_FALSE(threadExists(tid.load()));
  EXPECT_FALSE(task.isSelfTask());
  const auto before = Clock::now();
  task.stop();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_FALSE(leftBody.load());
  EXPECT_EQ(entered.count(), 1);

  // The task can run again after the killed thread was released.
  task.start();
  ASSERT_TRUE(entered.waitFor(2));
  task.kill();
  task.stop();
}

// The body takes no lock: a lock held when the kill comes stays locked.
TEST_F(TaskTest, KillBeforeTheThreadBeginsStillEndsIt) {
  std::atomic<int> calls{0};
  FunctionTask task(1'000'000, [&] { ++calls; });
  for (int i = 0; i < 20; ++i) {
    task.start();
    task.kill();
    task.stop();
  }
  EXPECT_FALSE(task.isSelfTask());
  // The body may have run a few times before a kill reached it, never after.
  const int seen = calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), seen);
}

// Each kill used to leave the thread's stack and its allocator arena mapped
// (8 MiB and more a kill). The killed thread's resources now go back as
// those of a thread that returned.
TEST_F(TaskTest, KilledThreadsLeaveNoMappingsBehind) {
  Counter entered;
  FunctionTask task(1'000'000, [&] {
    // The thread's allocator is in use; nothing the kill would leave behind.
    void* volatile scratch = std::malloc(1000);
    std::free(scratch);
    entered.bump();
    for (;;) std::this_thread::sleep_for(1ms);  // hangs until killed
  });
  const auto killAndRestart = [&](int times) {
    for (int i = 0; i < times; ++i) {
      const int before = entered.count();
      task.start();
      ASSERT_TRUE(entered.waitFor(before + 1));
      task.kill();
      task.stop();
    }
  };
  killAndRestart(20);  // caches of the allocator and the thread library fill
  const Mappings before = mappings();
  killAndRestart(300);
  const Mappings after = mappings();
  EXPECT_LE(after.count, before.count + 8);
  EXPECT_LE(after.bytes, before.bytes + (std::uint64_t{64} << 20)) << "each stack left behind is 8 MiB";
  EXPECT_TRUE(records().empty());
}

TEST_F(TaskTest, AKilledThreadWhoseThreadLocalCleanUpBlocksIsLeftBehind) {
  struct Blocker {
    std::atomic<bool>* gate = nullptr;
    ~Blocker() {
      while (gate != nullptr && !gate->load()) std::this_thread::sleep_for(1ms);
    }
  };
  // Outlives the test: the thread left behind reads it to its very end.
  static std::atomic<bool> release{false};
  release = false;
  Counter entered;
  std::atomic<pid_t> tid{0};
  FunctionTask task(1'000'000, [&] {
    thread_local Blocker blocker;
    blocker.gate = &release;
    tid = currentThreadId();
    entered.bump();
    for (;;) std::this_thread::sleep_for(1ms);
  });
  task.start();
  ASSERT_TRUE(entered.waitFor(1));
  const auto before = Clock::now();
  task.kill();
  task.stop();
  EXPECT_LT(Clock::now() - before, kPatience) << "neither kill nor stop waits for the blocked thread";
  EXPECT_FALSE(task.isSelfTask());
  ASSERT_EQ(records().size(), 1u);
  EXPECT_NE(records()[0].message.find("does not end"), std::string::npos) << records()[0].message;
  EXPECT_TRUE(threadExists(tid.load()));
  release = true;
  for (auto until = Clock::now() + kPatience; threadExists(tid.load()) && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(threadExists(tid.load())) << "it ends once its clean-up can";
  EXPECT_EQ(entered.count(), 1);
}

}  // namespace
