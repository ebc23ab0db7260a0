// The host in process: the hooks that services plug into, cycle bodies,
// the cycle gate and the cycle lock.
#include <kivo/host/Controller.h>

#include <kivo/imagegen/ImageWriter.h>

#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using kivo::host::Controller;
using kivo::host::ControllerOptions;
using kivo::host::HostedProgram;
using kivo::host::Service;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets no cycle limit, so a test that starts the host from these options has to bring the run to
// an end itself: by setting cycles, by calling requestStop() or by making the program fail. The 1
// ms period keeps waits for a few cycles short.
ControllerOptions demoOptions() {
  ControllerOptions options;
  options.image = KIVO_DEMO_IMAGE;
  options.period = 1ms;
  return options;
}

/// Waits until pred holds, at most a generous while.
template <class Pred>
bool eventually(Pred pred) {
  // Polls about once a millisecond and returns as soon as pred holds, so the 30 s are spent only
  // when the condition fails to come true. pred runs many times, and on the calling thread, so it
  // must bear repetition and read state that other threads may change.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline: this thread may have slept past it while the condition
  // became true.
  return pred();
}

/// Records the hooks it sees; with probe, also whether the tasks still
/// cycle at the time.
class RecordingService final : public Service {
public:
  // The log is kept by reference and shared by the services of a test, without a lock. It must
  // outlive the host that owns the services, which is why the tests declare it before the
  // Controller and read it once run() has returned.
  RecordingService(std::string name, std::vector<std::string>& log, bool probe = false)
      : name_(std::move(name)), log_(log), probe_(probe) {}
  // With 0 ms the probe does not wait: it reads the count twice in a row and expects no cycle in
  // between, since the tasks should not have started yet.
  void start(Controller& host) override { log_.push_back(name_ + ".start" + (probe_ ? cycling(host, 0ms) : "")); }
  // A cycle is expected here, so the wait is long but ends with the first cycle that completes. A
  // slow machine delays the answer rather than changing it.
  void stopping(Controller& host) override { log_.push_back(name_ + ".stopping" + (probe_ ? cycling(host, 30s) : "")); }
  // Here no cycle is expected, so the whole time is waited out. At a period of 1 ms, 30 ms leave
  // room for about thirty cycles, enough for a task that still runs to give itself away.
  void stop(Controller& host) override { log_.push_back(name_ + ".stop" + (probe_ ? cycling(host, 30ms) : "")); }

private:
  /// Whether a cycle completes within the time.
  static std::string cycling(Controller& host, std::chrono::milliseconds within) {
    // Needs a loaded host with at least one program, and judges by the first program alone.
    auto& program = *host.programs().front();
    const auto before = program.cycles();
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (program.cycles() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // Compares the count again rather than the clock, so a cycle that completes right at the
    // deadline still reads as cycling.
    return program.cycles() > before ? " cycling" : " idle";
  }
  std::string name_;
  std::vector<std::string>& log_;
  bool probe_;
};

// The host lives in an inner block, so the log is checked after its destruction and a hook called
// a second time from there would show as well. ElementsAre demands the exact sequence: start in
// the order of adding, then two separate passes in reverse, with each stopping ahead of the first
// stop.
TEST(ControllerTest, RunsServiceHooksInOrderAndTheirReverse) {
  std::ostringstream out, err;
  std::vector<std::string> log;
  {
    auto options = demoOptions();
    options.cycles = 5;
    Controller host(options, out, err);
    host.load();
    host.addService(std::make_unique<RecordingService>("a", log));
    host.addService(std::make_unique<RecordingService>("b", log));
    host.start();
    EXPECT_EQ(host.run(), 0) << err.str();
  }
  EXPECT_THAT(log, ElementsAre("a.start", "b.start", "b.stopping", "a.stopping", "b.stop", "a.stop"));
}

TEST(ControllerTest, ServicesStartBeforeTheTasksAndStopAfterThem) {
  std::ostringstream out, err;
  std::vector<std::string> log;
  Controller host(demoOptions(), out, err);
  host.load();
  host.addService(std::make_unique<RecordingService>("a", log, true));
  host.start();
  ASSERT_TRUE(eventually([&] { return host.programs().front()->cycles() >= 3; }));
  // The stop is requested before run() is entered, as the tasks cycle from start() on. run() then
  // has the shutdown left to do, and the stopping hook must still find the tasks at work.
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
  // stopping comes while the tasks still cycle, so it can release a stuck one.
  EXPECT_THAT(log, ElementsAre("a.start idle", "a.stopping cycling", "a.stop idle"));
}

TEST(ControllerTest, ACycleBodyReplacesExecuteAndSeesItsProgram) {
  std::ostringstream out, err;
  auto options = demoOptions();
  options.cycles = 4;
  Controller host(options, out, err);
  host.load();
  std::vector<std::string> seen;  // only the task thread writes it until run() returns
  auto& program = *host.programs().front();
  // The body can be set once load() has created the program and must be set before start();
  // afterwards the call throws std::logic_error, as checked below.
  program.setCycleBody([&seen](HostedProgram& p) {
    seen.push_back(p.name());
    // The body stands in for the normal execution, so it has to call execute() itself. Without it
    // the cycles would still count, but the compiled code would not run and the start message
    // checked at the end would be missing.
    p.execute();
  });
  host.start();
  EXPECT_THROW(program.setCycleBody([](HostedProgram&) {}), std::logic_error);
  EXPECT_EQ(host.run(), 0);
  EXPECT_THAT(seen, ElementsAre("Main", "Main", "Main", "Main"));
  EXPECT_THAT(out.str(), HasSubstr("[1] Demo started, start number 1"));
}

/// Keeps the messages it is handed.
class MessageService final : public Service {
public:
  // Keeps a reference to the test's vector, which therefore has to outlive the host that owns the
  // service.
  explicit MessageService(std::vector<std::string>& seen) : seen_(seen) {}
  void start(Controller&) override {}
  void stop(Controller&) override {}
  void message(Controller&, const kivo::vm::MessageEvent& event) override {
    // Level and text go into one string, so a comparison covers both: a level 1 message "Demo
    // started, start number 1" is kept as "1 Demo started, start number 1".
    seen_.push_back(std::to_string(event.level()) + " " + event.message());
  }

private:
  std::vector<std::string>& seen_;
};

TEST(ControllerTest, ServicesHearTheMessagesOfCompiledCodeInOrder) {
  std::ostringstream out, err;
  std::vector<std::string> first, second;
  auto options = demoOptions();
  options.cycles = 3;
  Controller host(options, out, err);
  host.load();
  host.addService(std::make_unique<MessageService>(first));
  host.addService(std::make_unique<MessageService>(second));
  host.start();
  EXPECT_EQ(host.run(), 0) << err.str();
  // Stops the test here if nothing arrived: front() of an empty vector is undefined, and two empty
  // vectors would compare equal below.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "1 Demo started, start number 1");
  EXPECT_EQ(first, second);
}

TEST(ControllerTest, AThrowingCycleBodyEndsTheRunWithARuntimeError) {
  std::ostringstream out, err;
  Controller host(demoOptions(), out, err);
  host.load();
  // The exception is thrown on the way through a cycle and must not escape from run(). It becomes
  // status 2, a set failed() and one line holding the program's name and the what() text. No cycle
  // limit or requestStop() is needed, as the failure itself ends the run.
  host.programs().front()->setCycleBody([](HostedProgram&) { throw std::runtime_error("error R1030: boom"); });
  host.start();
  EXPECT_EQ(host.run(), 2);
  EXPECT_TRUE(host.failed());
  EXPECT_EQ(err.str(), "kivo-run: runtime error in program Main: error R1030: boom\n");
}

TEST(ControllerTest, PausedTasksRunNoCycleUntilResumed) {
  std::ostringstream out, err;
  Controller host(demoOptions(), out, err);
  host.load();
  host.start();
  auto& program = *host.programs().front();
  ASSERT_TRUE(eventually([&] { return program.cycles() >= 2; }));
  ASSERT_TRUE(host.pauseTasks(5s));
  EXPECT_TRUE(host.tasksPaused());
  // Read after pauseTasks() has returned true. Read any earlier, the count could still grow by the
  // cycle that was running when the pause was asked for.
  const auto paused = program.cycles();
  std::this_thread::sleep_for(30ms);  // thirty periods
  EXPECT_EQ(program.cycles(), paused);
  host.resumeTasks();
  EXPECT_TRUE(eventually([&] { return program.cycles() > paused; }));
  // Shutting down paused runs no further cycle.
  ASSERT_TRUE(host.pauseTasks(5s));
  const auto last = program.cycles();
  // The tasks are still paused here. run() must return all the same, so the shutdown has to wake a
  // waiting task without letting it through to another cycle.
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(program.cycles(), last);
}

// One program's pause holds it alone, independently of the whole
// application's; the other keeps cycling throughout.
TEST(ControllerTest, APausedProgramRunsNoCycleUntilResumedWhileTheOthersCycle) {
  std::ostringstream out, err;
  ControllerOptions options;
  options.image = KIVO_ENGINE_IMAGE;
  options.programs = {"Counter", "Idle"};
  options.period = 1ms;
  Controller host(options, out, err);
  host.load();
  host.start();
  // The programs stand in the order of options.programs, so index 0 is Counter and index 1 is
  // Idle.
  auto& counter = *host.programs()[0];
  auto& idle = *host.programs()[1];
  ASSERT_TRUE(eventually([&] { return counter.cycles() >= 2 && idle.cycles() >= 2; }));
  ASSERT_TRUE(counter.pauseCycles(5s));
  EXPECT_TRUE(counter.cyclesPaused());
  EXPECT_FALSE(idle.cyclesPaused());
  // The pause of a single program does not count as a pause of the application, which keeps its
  // own state.
  EXPECT_FALSE(host.tasksPaused());
  const auto paused = counter.cycles();
  const auto others = idle.cycles();
  // Idle serves as the clock: twenty more of its cycles show that time enough has passed for
  // Counter to have cycled too, had its pause not held.
  EXPECT_TRUE(eventually([&] { return idle.cycles() >= others + 20; }));
  EXPECT_EQ(counter.cycles(), paused);
  // A pause and resume of every task leaves the program's own pause.
  ASSERT_TRUE(host.pauseTasks(5s));
  host.resumeTasks();
  // Counts from the same start as the wait above. If others was 10, the first wait ends at 30 or
  // more and this one at 50 or more, so Idle has to be cycling again after the common resume while
  // Counter stays put.
  EXPECT_TRUE(eventually([&] { return idle.cycles() >= others + 40; }));
  EXPECT_EQ(counter.cycles(), paused);
  counter.resumeCycles();
  EXPECT_TRUE(eventually([&] { return counter.cycles() > paused; }));
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

// The pause waits for a cycle that runs as long as it is allowed to, and
// holds when the cycle outlasts it.
TEST(ControllerTest, APauseOfOneProgramWaitsBoundedForItsRunningCycle) {
  std::ostringstream out, err;
  Controller host(demoOptions(), out, err);
  host.load();
  std::mutex mutex;
  std::condition_variable changed;
  bool inCycle = false, released = false;
  auto& program = *host.programs().front();
  // Holds the first cycle open until the test sets released. The wait gives up the mutex, so the
  // test can take it meanwhile. released stays true from then on, so a later cycle would pass
  // straight through and be counted, which the checks below would notice.
  program.setCycleBody([&](HostedProgram& p) {
    p.execute();
    std::unique_lock lock(mutex);
    inCycle = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  host.start();
  {
    std::unique_lock lock(mutex);
    // Makes sure the cycle is really under way before the pause is tried; otherwise pauseCycles()
    // could succeed before the first cycle had begun.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inCycle; }));
  }
  const auto started = std::chrono::steady_clock::now();
  // The cycle cannot end within the 50 ms because released is still false, so the answer is false.
  // The request to pause stays in force nevertheless, as the count below shows.
  EXPECT_FALSE(program.pauseCycles(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  {
    // The flag changes under the mutex, so the change cannot fall between the body's check of
    // released and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // The cycle that stood ends; no other starts.
  ASSERT_TRUE(eventually([&] { return program.cycles() == 1; }));
  // About twenty periods in which a second cycle would start if the timed-out pause had been
  // dropped.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(program.cycles(), 1u);
  // With no cycle running any more, the same call now succeeds.
  EXPECT_TRUE(program.pauseCycles(5s));
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

TEST(ControllerTest, TheCycleLockKeepsTheProgramStillBetweenCycles) {
  std::ostringstream out, err;
  Controller host(demoOptions(), out, err);
  host.load();
  host.start();
  auto& program = *host.programs().front();
  const auto* cycle = host.symbols().find("Main.cycle");
  ASSERT_NE(cycle, nullptr);
  ASSERT_TRUE(eventually([&] { return program.cycles() >= 2; }));
  {
    // While this lock is held no cycle changes the program's variables, so two reads 20 ms apart,
    // about twenty periods, must agree. The block ends before requestStop(), leaving the task free
    // to finish when the host shuts down.
    std::lock_guard lock(program.cycleLock());
    std::uint32_t first = 0, second = 0;
    host.symbols().read(*cycle, reinterpret_cast<unsigned char*>(&first), 4, true, 0);
    std::this_thread::sleep_for(20ms);
    host.symbols().read(*cycle, reinterpret_cast<unsigned char*>(&second), 4, true, 0);
    EXPECT_EQ(first, second);
    // Two cycles had completed before the lock was taken, so the variable must be at least 2. This
    // also rules out that the two reads agree merely because both left the initial 0.
    EXPECT_GE(first, 2u);
  }
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

TEST(ControllerTest, KeepsTheProgramsInTheGivenOrderWhichIsTheirMemorySection) {
  std::ostringstream out, err;
  ControllerOptions options;
  options.image = KIVO_ENGINE_IMAGE;
  options.programs = {"Messenger", "Counter"};
  Controller host(options, out, err);
  host.load();
  ASSERT_EQ(host.programs().size(), 2u);
  EXPECT_EQ(host.programs()[0]->name(), "Messenger");
  EXPECT_EQ(host.programs()[1]->name(), "Counter");
  EXPECT_EQ(host.programs()[1]->index(), 1u);
  const auto* count = host.symbols().find("Counter.count");
  ASSERT_NE(count, nullptr);
  // Index and memory section go together: Counter is named second, so it has index 1 and its
  // variables lie in section 1.
  EXPECT_EQ(count->memorySection(), 1u);
  // The unit's file is recorded as an absolute path.
  EXPECT_EQ(host.unit().file(), std::filesystem::absolute(KIVO_ENGINE_IMAGE).lexically_normal().string());
  EXPECT_FALSE(host.imageBytes().empty());
}

TEST(ControllerTest, NamingAProgramTwiceIsAnError) {
  std::ostringstream out, err;
  auto options = demoOptions();
  options.programs = {"Main", "Main"};
  Controller host(options, out, err);
  // Two checks in one: the inner handler compares the text, and its bare throw passes the same
  // exception on, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          host.load();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "program 'Main' named twice");
          throw;
        }
      },
      std::runtime_error);
}

TEST(ControllerTest, AProgramCannotTakeTheNameOfTheTaskStatistics) {
  // No IEC identifier holds two underscores in a row, but an image may.
  kivo::imagegen::UnitSpec described;
  described.name = "App";
  // Main is an ordinary name beside the reserved one, so the error has to single out __Tasks. Each
  // program has one DINT at offset 0, hence a frame of 4 bytes and a static image of 4 zero bytes.
  for (const char* name : {"Main", "__Tasks"}) {
    kivo::imagegen::PouSpec program;
    program.name = name;
    program.frameSize = 4;
    program.parameters = {kivo::imagegen::scalar("x", kivo::vm::DataType::DINT, 4, 0)};
    program.staticImage.assign(4, 0);
    described.pous.push_back(program);
  }
  const auto file = std::filesystem::temp_directory_path() / ("kivo-reserved-" + std::to_string(::getpid()) + ".kvu");
  // The stream is a temporary, destroyed at the end of the statement, so the image is flushed and
  // closed before load() opens it. The process id in the name keeps test processes that run side
  // by side apart.
  std::ofstream(file, std::ios::binary) << kivo::imagegen::writeImage(described);
  std::ostringstream out, err;
  ControllerOptions options;
  options.image = file.string();
  Controller host(options, out, err);
  try {
    host.load();
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "program '__Tasks' cannot run: the name is kept for the task statistics");
  }
  std::filesystem::remove(file);
}

TEST(ControllerTest, TheTaskStatisticsReadByPathAfterThePrograms) {
  std::ostringstream out, err;
  Controller host(demoOptions(), out, err);
  host.load();
  host.start();
  auto& symbols = host.symbols();
  const auto* cycles = symbols.find("__tasks.Main.cycles");
  ASSERT_NE(cycles, nullptr);
  // The statistics take the section after those of the programs: with the one program in section 0
  // they are in section 1.
  EXPECT_EQ(cycles->memorySection(), host.programs().size());
  std::uint64_t value = 0;
  ASSERT_TRUE(eventually([&] {
    // read() returns the number of bytes it delivered. Requiring all 8 keeps a failed read from
    // passing on a stale value.
    return symbols.read(*cycles, reinterpret_cast<unsigned char*>(&value), 8, true, 0) == 8 && value >= 3;
  }));
  // The snapshot is taken after the read and the count only grows, so the value read earlier
  // cannot be larger, though the task goes on cycling.
  EXPECT_LE(value, host.programs().front()->statistics().snapshot().cycles);
  // A write of 0 bytes means it was refused: the statistics can be read by path but not set.
  EXPECT_EQ(symbols.write(*cycles, reinterpret_cast<const unsigned char*>(&value), 8, true, 0), 0u);
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

// A cycle longer than its own task's period overruns, whatever the common
// period; one shorter does not.
TEST(ControllerTest, OverrunsCountAgainstTheProgramsOwnPeriod) {
  // Each row gives opposite results under the two periods. A 6 ms cycle exceeds its own 2 ms but
  // not the common 200 ms, so 4 cycles give 4 overruns; against its own 50 ms it gives none,
  // though the common 1 ms would give 4.
  const struct {
    const char* name;
    std::chrono::milliseconds common, own, cycle;
    bool overruns;
  } rows[] = {{"longer than its own, shorter than the common", 200ms, 2ms, 6ms, true},
              {"shorter than its own, longer than the common", 1ms, 50ms, 6ms, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerOptions options = demoOptions();
    options.period = row.common;
    options.programPeriods = {{"Main", row.own}};
    options.cycles = 4;
    std::ostringstream out, err;
    Controller host(options, out, err);
    host.load();
    auto& program = *host.programs().front();
    program.setCycleBody([&](HostedProgram& p) {
      p.execute();
      // sleep_for() lasts at least as long as asked, so the first row overruns for certain, while
      // the second has some 44 ms to spare for a busy machine.
      std::this_thread::sleep_for(row.cycle);
    });
    host.start();
    EXPECT_EQ(host.run(), 0) << err.str();
    const auto stats = program.statistics().snapshot();
    EXPECT_EQ(stats.overruns, row.overruns ? 4u : 0u);
  }
}

// The stacks count against the application's memory budget with the rest.
TEST(ControllerTest, AnApplicationBeyondItsMemoryLimitFailsToLoadNamingWhat) {
  std::ostringstream out, err;
  auto options = demoOptions();
  // The stack alone takes 4 << 20 = 4194304 bytes, the figure expected in the message, and the
  // limit of 3 << 20 = 3145728 cannot hold it. The 8 << 20 tried afterwards leaves another 4 MiB
  // for the rest.
  options.stackSize = 4u << 20;
  options.memoryLimit = 3u << 20;
  Controller host(options, out, err);
  try {
    host.load();
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("error R1007"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("the stack of program 'Main': 4194304 bytes"), std::string::npos)
        << e.what();
  }
  options.memoryLimit = 8u << 20;
  Controller roomy(options, out, err);
  EXPECT_NO_THROW(roomy.load());
}

}  // namespace

namespace {

TEST(ControllerWatchdogTest, ACycleLongerThanTheWatchdogIsCountedOnceAndActedOn) {
  using kivo::host::WatchdogAction;
  const struct {
    const char* name;
    WatchdogAction action;
    int status;
    const char* text;
    bool runsOn;  // cycles after the slow one
  } cases[] = {
      {"log", WatchdogAction::Log, 0, ", longer than 20.000 ms\n", true},
      {"stop the program", WatchdogAction::StopProgram, 0, "; program Main stopped", false},
      {"stop all", WatchdogAction::StopAll, 3, "; every program stopped", false},
  };
  const auto faults = std::filesystem::temp_directory_path() / ("kivo-watchdog-faults-" + std::to_string(::getpid()));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(faults);
    // The folder is emptied for each row, so the reports counted at the end come from that row's
    // run alone.
    std::filesystem::create_directories(faults);
    ControllerOptions options = demoOptions();
    options.cycles = 30;
    options.watchdog = 20ms;
    options.watchdogAction = row.action;
    options.faultDir = faults.string();
    std::ostringstream out, err;
    Controller host(options, out, err);
    host.load();
    auto& program = *host.programs().front();
    bool caughtWhileRunning = false;
    program.setCycleBody([&](HostedProgram& p) {
      // Cycle 5 hangs until the watchdog has seen it, then a while more.
      if (p.cycles() == 5) {
        // Waiting inside the cycle proves that the violation is counted while the cycle still
        // runs; a check made at the end of a cycle would leave this waiting until its timeout. The
        // flag is written by the task and read after run() has returned.
        caughtWhileRunning = eventually([&] { return p.statistics().snapshot().watchdogViolations == 1; });
        std::this_thread::sleep_for(30ms);
      }
      p.execute();
    });
    host.start();
    EXPECT_EQ(host.run(), row.status) << err.str();
    EXPECT_TRUE(caughtWhileRunning);
    const auto stats = program.statistics().snapshot();
    EXPECT_EQ(stats.watchdogViolations, 1u);  // not again when the cycle ended
    // At least one rather than exactly one: with a period of 1 ms a busy machine can make other
    // cycles overrun too.
    EXPECT_GE(stats.overruns, 1u);
    // The slow cycle lasts the 20 ms until the watchdog acts plus the 30 ms slept after it, so 50
    // ms is its lower bound.
    EXPECT_GE(stats.execMax, std::chrono::nanoseconds(50ms).count());
    // The body sees cycles() == 5 during the sixth cycle. That cycle is allowed to finish and is
    // counted, so a stopped program ends at 6, while one that is merely logged goes on to its
    // limit of 30.
    EXPECT_EQ(stats.cycles, row.runsOn ? 30u : 6u);
    EXPECT_THAT(err.str(), HasSubstr("kivo-run: watchdog: a cycle of program Main ran "));
    EXPECT_THAT(err.str(), HasSubstr(row.text));
    // Stopping a program leaves a report; a line in the log does not.
    std::vector<std::string> reports;
    for (const auto& entry : std::filesystem::directory_iterator(faults)) {
      std::ifstream in(entry.path());
      reports.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (row.action == WatchdogAction::Log) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_THAT(reports[0], HasSubstr("\nprogram: Main\n"));
      EXPECT_THAT(reports[0], HasSubstr("\nkind: watchdog\nerror: watchdog: a cycle of program Main ran "));
      EXPECT_THAT(reports[0], HasSubstr("\nvariables:\nMain.cycle = "));
    }
  }
  std::filesystem::remove_all(faults);
}

/// The Demo example copied into a folder of its own, with the manifest
/// given beside it.
std::filesystem::path demoWithManifest(const std::string& manifest) {
  // The name depends on the process alone, so every call uses the same folder and clears what the
  // call before left in it. An image path returned earlier then points at the new copy with the
  // new manifest.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-manifest-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path image(KIVO_DEMO_IMAGE);
  std::filesystem::copy_file(image, dir / image.filename());
  std::filesystem::copy_file(image.parent_path() / "libdemo.so", dir / "libdemo.so");
  // The manifest is found by the image's name without its extension, here demo.app.json. The
  // temporary stream closes with the statement, so the file is complete when the path is returned.
  std::ofstream(dir / (image.stem().string() + ".app.json")) << manifest;
  return dir / image.filename();
}

TEST(ControllerWatchdogTest, EachProgramTakesItsTasksWatchdogFromTheManifestUnlessTheOptionIsGiven) {
  // Main runs in two tasks, with 900 ms and 20 ms, and the shorter applies; MAIN matches although
  // its case differs. The 1 ms of the third task belongs to another program, and would win if the
  // tasks were not told apart by program.
  const auto image = demoWithManifest(R"({"tasks": [
      {"name": "Slow", "watchdogMicros": 900000, "programs": [{"instance": "a", "program": "Main"}]},
      {"name": "Fast", "watchdog": "T#20ms", "watchdogMicros": 20000, "programs": [{"instance": "b", "program": "MAIN"}]},
      {"name": "Other", "watchdogMicros": 1000, "programs": [{"instance": "c", "program": "Elsewhere"}]}]})");
  const struct {
    const char* name;
    std::optional<std::chrono::nanoseconds> option;
    std::optional<std::chrono::nanoseconds> expected;
  } cases[] = {
      {"the shortest of its tasks", std::nullopt, 20ms},
      {"the option over the manifest", 2s, 2s},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ControllerOptions options = demoOptions();
    options.image = image.string();
    options.cycles = 10;
    options.watchdog = row.option;
    std::ostringstream out, err;
    Controller host(options, out, err);
    host.load();
    auto& program = *host.programs().front();
    EXPECT_EQ(program.watchdog(), row.expected);
    program.setCycleBody([&](HostedProgram& p) {
      // The fourth cycle sleeps 40 ms, beyond the manifest's 20 ms but well within the option's 2
      // s. That gives one violation in the first row and none in the second.
      if (p.cycles() == 3) std::this_thread::sleep_for(40ms);
      p.execute();
    });
    host.start();
    EXPECT_EQ(host.run(), 0) << err.str();
    // Both rows hold a value. An empty optional would compare as less than 40 ms and so count as
    // caught.
    const bool caught = row.expected < 40ms;
    EXPECT_EQ(program.statistics().snapshot().watchdogViolations, caught ? 1u : 0u);
    if (caught) {
      EXPECT_THAT(err.str(), HasSubstr(", longer than 20.000 ms\n"));
    }
  }

  // Without a watchdog in the manifest there is none; a manifest that
  // cannot be read is an error naming it.
  const struct {
    const char* manifest;
    const char* error;  // empty: loads, without a watchdog
  } files[] = {
      {R"({"tasks": [{"name": "T", "programs": [{"program": "Main"}]}], "locatedVariables": []})", ""},
      {R"({"unit": "demo"})", ""},
      {R"({"tasks": [{"name": "T", "watchdogMicros": 0, "programs": [{"program": "Main"}]}]})",
       "the watchdogMicros of task T is not a positive number"},
      {R"({"tasks": [{"name": "T", "watchdogMicros": "20ms", "programs": [{"program": "Main"}]}]})",
       "the watchdogMicros of task T is not a positive number"},
      {R"({"tasks": {}})", "\"tasks\" is not an array"},
      {R"({"tasks": [)", "cannot take the watchdogs from the manifest "},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.manifest);
    ControllerOptions options = demoOptions();
    options.image = demoWithManifest(file.manifest).string();
    std::ostringstream out, err;
    Controller host(options, out, err);
    // An empty text marks the manifests that must load. For the others the message must name both
    // the cause and the manifest file.
    if (*file.error == '\0') {
      EXPECT_NO_THROW(host.load());
      EXPECT_EQ(host.programs().front()->watchdog(), std::nullopt);
    } else {
      try {
        host.load();
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(file.error));
        EXPECT_THAT(e.what(), HasSubstr("demo.app.json"));
      }
    }
  }
  // Removes what all the calls of demoWithManifest() left, since they share this one folder.
  std::filesystem::remove_all(image.parent_path());
}

}  // namespace

namespace {

TEST(ControllerPersistTest, SavesWhileRunningAndReportsAFailingSaveOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-controller-persist-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "demo.persist";
  ControllerOptions options = demoOptions();
  options.persistFile = file.string();
  // At 5 ms between saves, the 100 ms slept below span about twenty attempts, so a message
  // repeated for each of them could not go unnoticed.
  options.persistInterval = 5ms;
  std::ostringstream out, err;
  Controller host(options, out, err);
  host.load();
  host.start();
  // Saved while running: the file appears without a stop.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  // From now on no save can work. A save that ends just after the remove
  // puts the file back, so take it away until the folder stands there.
  do std::filesystem::remove(file);
  while (!std::filesystem::create_directory(file));
  std::this_thread::sleep_for(100ms);       // many intervals
  host.requestStop();
  // A failure during the run is reported and the tasks go on, but the save made at shutdown has
  // nothing after it to make up for it, so its failure leaves run() as an exception.
  EXPECT_THROW(host.run(), std::runtime_error);  // the last save, too
  // One line, not one at every interval, from whichever step of a save met
  // the folder first (opening the file, or replacing it whole).
  const std::string text = err.str();
  const std::string failed = " " + file.string() + ": Is a directory\n";
  EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("kivo-run: cannot open persistent globals" + failed),
                                     HasSubstr("kivo-run: cannot replace" + failed)));
  // First and last occurrence are the same, so the text appears no more than once; the check above
  // has shown that it appears at all.
  EXPECT_EQ(text.find(failed), text.rfind(failed)) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
