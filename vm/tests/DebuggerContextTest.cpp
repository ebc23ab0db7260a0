#include <kivo/vm/DebuggerContext.h>

#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/TracePoint.h>

#include "EngineFixture.h"

#include <kivo/task/Task.h>

#include <Pt/System/Mutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kivo::vm;
using test::EngineApp;
using test::MessageSink;
using test::TestMachine;
using std::chrono::seconds;

struct Stop {
  std::string kind;  // "break" or "step"
  int line;
  std::string function;
  bool operator==(const Stop&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stop& s) {
  return out << s.kind << ' ' << s.function << ':' << s.line;
}

// Runs program cycles (as the debugger server does: beginCycle, execute,
// endCycle) on a thread of its own and records the stops the context
// reports. The recording slots only record: they run with the context's
// lock held.
class DebuggedRun {
public:
  DebuggedRun(EngineApp& app, const std::string& program, std::size_t memory = 1024) {
    app.select(vm, program, memory);
    context().lineUpdated().connect([this](int line, const std::string& f) { record({"step", line, f}); });
    context().breakPointReached().connect([this](const BreakPoint& b) { record({"break", b.line(), b.funcName()}); });
  }
  ~DebuggedRun() {
    // A failed test must not leave the program thread waiting.
    while (!finished()) {
      context().terminate();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
  }

  DebuggerContext& context() { return *vm.context(); }

  void start(int cycles) {
    thread_ = std::thread([this, cycles] {
      for (int i = 0; i < cycles; ++i) {
        try {
          context().beginCycle();
          vm.execute();
          context().endCycle();
        } catch (...) {
          ++errors_;
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    });
  }

  /// The next stop not yet taken; nothing when the cycles end first or
  /// after a bounded wait.
  std::optional<Stop> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, seconds(10), [this] { return stops_.size() > taken_ || done_; });
    if (stops_.size() > taken_) return stops_[taken_++];
    return std::nullopt;
  }

  /// Waits for the cycles to end; false when they do not within the bound.
  bool join() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [this] { return done_; });
  }

  std::vector<Stop> untaken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {stops_.begin() + static_cast<std::ptrdiff_t>(taken_), stops_.end()};
  }
  bool failed() const { return errors_ > 0; }
  int errors() const { return errors_; }

  TestMachine vm;

private:
  void record(const Stop& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    stops_.push_back(s);
    changed_.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ || !thread_.joinable();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Stop> stops_;  // guarded by mutex_
  std::size_t taken_ = 0;    // guarded by mutex_
  bool done_ = false;        // guarded by mutex_
  std::atomic<int> errors_{0};
  std::thread thread_;
};

std::int32_t readInt(EngineApp& app, const std::string& path) {
  std::int32_t v = 0;
  app.symbols.read(*app.symbols.find(path), reinterpret_cast<unsigned char*>(&v), 4, true, 0);
  return v;
}

TEST(DebuggerContextTest, BreakpointStopsOnlyAtItsLineOfItsPou) {
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  run.context().setBreakpoint(BreakPoint("Caller.body", 21, "", 0, ""));
  run.context().setBreakpoint(BreakPoint("Caller", 30, "", 0, ""));  // line 30 is Adder's
  run.start(1);

  EXPECT_EQ(run.next(), (Stop{"break", 21, "Caller"}));
  EXPECT_TRUE(run.context().isStopped());
  EXPECT_EQ(run.vm.getCallStack(), "Caller;0\n");
  run.context().continueExecution();
  ASSERT_TRUE(run.join());
  EXPECT_FALSE(run.failed());
  EXPECT_EQ(run.untaken(), std::vector<Stop>{});
  EXPECT_EQ(readInt(app, "Caller.x"), 2);
}

TEST(DebuggerContextTest, EveryStopWaitsForTheCommandThatFollowsIt) {
  // The command is sent the moment the stop is seen, racing the program's
  // way from the signal into its wait; none may be lost. Meanwhile points
  // elsewhere come and go.
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  run.context().setBreakpoint(BreakPoint("Caller", 22, "", 0, ""));
  constexpr int kCycles = 200;
  run.start(kCycles);
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(run.next(), (Stop{"break", 22, "Caller"})) << i;
    run.context().setTracepoint(TracePoint("Other", i, "", 0, "", "never", 0));
    run.context().continueExecution();
    run.context().removeTracepoint("Other", i);
  }
  ASSERT_TRUE(run.join());
  EXPECT_FALSE(run.failed());
}

TEST(DebuggerContextTest, CallStackOfAStopInACalledPouEndsWithIt) {
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  run.context().setBreakpoint(BreakPoint("Adder", 31, "", 0, ""));
  run.start(1);
  EXPECT_EQ(run.next(), (Stop{"break", 31, "Adder"}));
  EXPECT_EQ(run.vm.getCallStack(), "Caller;0\nAdder;21\n");
  EXPECT_EQ(run.context().callStack(), (std::vector<std::string>{"Caller;0", "Adder;21"}));
  // The FB's frame lies on the stack after the program's 16 bytes and holds
  // the instance's address; stack reads are relative to it.
  const DebuggerContext& c = run.context();
  EXPECT_EQ(c.frameBase(), c.stackBase() + 16);
  run.context().continueExecution();
  ASSERT_TRUE(run.join());
  EXPECT_EQ(run.vm.getCallStack(), "");
}

TEST(DebuggerContextTest, SteppingFollowsCallsReturnsAndCycles) {
  using Action = void (DebuggerContext::*)();
  const Action over = &DebuggerContext::stepOver;
  const Action into = &DebuggerContext::stepInto;
  const Action cont = &DebuggerContext::continueExecution;
  const struct {
    const char* name;
    std::vector<std::pair<Stop, Action>> steps;  // each stop and the answer to it
  } rows[] = {
      {"step over stays in the program",
       {{{"break", 20, "Caller"}, over}, {{"step", 21, "Caller"}, over}, {{"step", 22, "Caller"}, cont}}},
      {"step into enters the call, step over leaves it at its end",
       {{{"break", 20, "Caller"}, over},
        {{"step", 21, "Caller"}, into},
        {{"step", 30, "Adder"}, over},
        {{"step", 31, "Adder"}, over},
        {{"step", 22, "Caller"}, cont}}},
      {"step over at the end of a cycle stops at the next cycle's first line",
       {{{"break", 20, "Caller"}, over},
        {{"step", 21, "Caller"}, over},
        {{"step", 22, "Caller"}, over},
        {{"step", 20, "Caller"}, into},
        {{"step", 21, "Caller"}, into},
        {{"step", 30, "Adder"}, cont}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineApp app({"Caller"});
    DebuggedRun run(app, "Caller");
    run.context().setBreakpoint(BreakPoint("Caller", 20, "", 0, ""));
    run.start(2);
    for (const auto& [stop, action] : row.steps) {
      ASSERT_EQ(run.next(), stop);
      (run.context().*action)();
    }
    // The second cycle's breakpoint, where the steps ended in the first one.
    while (auto more = run.next()) {
      EXPECT_EQ(*more, (Stop{"break", 20, "Caller"}));
      run.context().continueExecution();
    }
    ASSERT_TRUE(run.join());
    EXPECT_FALSE(run.failed());
  }
}

TEST(DebuggerContextTest, SteppingGoesOnAfterACycleThatEndedInAnException) {
  EngineApp app({"Violator"});
  DebuggedRun run(app, "Violator");
  run.context().stepOver();
  run.start(2);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(run.next(), (Stop{"step", 60, "Violator"}));
    run.context().stepOver();
    ASSERT_EQ(run.next(), (Stop{"step", 61, "Violator"}));
    run.context().stepOver();
  }
  ASSERT_TRUE(run.join());
  EXPECT_EQ(run.errors(), 2);
}

TEST(DebuggerContextTest, TerminateLetsTheProgramRunOnWithoutStops) {
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  run.context().setBreakpoint(BreakPoint("Caller", 20, "", 0, ""));
  run.context().setBreakpoint(BreakPoint("Adder", 30, "", 0, ""));
  run.start(3);
  EXPECT_EQ(run.next(), (Stop{"break", 20, "Caller"}));
  run.context().terminate();
  ASSERT_TRUE(run.join());
  EXPECT_EQ(run.untaken(), std::vector<Stop>{});
  EXPECT_EQ(run.context().mode(), DebuggerContext::kTerminate);
  EXPECT_EQ(readInt(app, "Caller.x"), 14);  // 2, 6, 14: three whole cycles
}

TEST(DebuggerContextTest, EndReleasesAProgramWaitingAtAStop) {
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  run.context().setBreakpoint(BreakPoint("Caller", 22, "", 0, ""));
  run.start(1);
  EXPECT_EQ(run.next(), (Stop{"break", 22, "Caller"}));
  run.vm.end();
  ASSERT_TRUE(run.join());
  EXPECT_FALSE(run.failed());
}

TEST(DebuggerContextTest, OnlyTheFirstMatchingBreakpointIsTested) {
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  run.context().setBreakpoint(BreakPoint("Caller", 20, ".gCount", BreakPoint::kEqual, "999"));
  run.context().setBreakpoint(BreakPoint("Caller", 20, "", 0, ""));
  run.context().setBreakpoint(BreakPoint("Caller", 22, "", 0, ""));
  run.start(1);
  EXPECT_EQ(run.next(), (Stop{"break", 22, "Caller"}));
  run.context().continueExecution();
  ASSERT_TRUE(run.join());
}

TEST(DebuggerContextTest, RemoveTakesOnlyThePointOfThatPouAndLine) {
  EngineApp app({"Caller"});
  DebuggedRun run(app, "Caller");
  DebuggerContext& c = run.context();
  c.setBreakpoint(BreakPoint("Caller", 20, "", 0, ""));
  c.setBreakpoint(BreakPoint("Adder", 20, "", 0, ""));
  c.setBreakpoint(BreakPoint("Caller", 22, "", 0, ""));
  c.setBreakpoint(BreakPoint("Caller", 20, ".gCount", 0, "1"));
  c.removeBreakpoint("Caller", 21);
  c.removeBreakpoint("Other", 20);
  EXPECT_EQ(c.breakpoints().size(), 4u);
  c.removeBreakpoint("Caller", 20);  // the first of the two
  const auto left = c.breakpoints();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].funcName(), "Adder");
  EXPECT_EQ(left[1].line(), 22);
  EXPECT_EQ(left[2].op1(), ".gCount");

  c.removeBreakpoint("Caller", 20);
  c.removeBreakpoint("Adder", 20);
  run.start(1);
  EXPECT_EQ(run.next(), (Stop{"break", 22, "Caller"}));
  c.continueExecution();
  ASSERT_TRUE(run.join());

  c.setTracepoint(TracePoint("Caller", 20, "", 0, "", "a", 0));
  c.setTracepoint(TracePoint("Caller", 21, "", 0, "", "b", 0));
  c.removeTracepoint("Caller", 20);
  ASSERT_EQ(c.tracepoints().size(), 1u);
  EXPECT_EQ(c.tracepoints()[0].message(), "b");
  c.clearTracepoints();
  c.clearBreakpoints();
  EXPECT_TRUE(c.tracepoints().empty());
  EXPECT_TRUE(c.breakpoints().empty());
}

// The host's arrangement: the program's cycles on its own periodic task.
class ProgramTask : public kivo::task::Task {
public:
  explicit ProgramTask(VirtualMachine& vm) : Task(1'000'000, false, 0), vm_(vm) {}
  ~ProgramTask() override { stop(); }
  void onExecute() override {
    vm_.context()->beginCycle();
    vm_.execute();
    vm_.context()->endCycle();
  }

private:
  VirtualMachine& vm_;
};

TEST(DebuggerContextTest, ProgramOnItsTaskStopsAtAConditionalBreakpoint) {
  EngineApp app({"Counter"});
  DebuggedRun run(app, "Counter");
  // gCount counts the cycles at line 13: at line 12 of cycle k it is k - 1.
  run.context().setBreakpoint(BreakPoint("Counter", 12, ".gCount", BreakPoint::kGreaterEqual, "3"));
  ProgramTask task(run.vm);
  app["Counter"].setTask(&task);
  task.start();

  ASSERT_EQ(run.next(), (Stop{"break", 12, "Counter"}));
  EXPECT_EQ(readInt(app, "Counter.count"), 104);
  EXPECT_EQ(readInt(app, ".gCount"), 3);
  EXPECT_EQ(run.vm.getCallStack(), "Counter;0\n");
  run.context().clearBreakpoints();
  run.context().continueExecution();
  while (readInt(app, ".gCount") < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task.stop();
  app["Counter"].setTask(nullptr);
  EXPECT_EQ(run.untaken(), std::vector<Stop>{});
  EXPECT_EQ(readInt(app, "Counter.count"), 100 + readInt(app, ".gCount"));
}

// ---- conditions ---------------------------------------------------------------

struct Globals {
  std::int32_t count = 0;
  std::int32_t limit = 0;
  float level = 0;
  std::int16_t small = 0;
  std::uint32_t starts = 0;
};

// Whether a breakpoint with the condition stops at a line reported on a
// context over the engine unit with these global values.
bool stops(EngineApp& app, const Globals& g, const std::string& op1, int op, const std::string& op2) {
  auto& mem = app.unit->globalMem();
  std::memcpy(mem.data() + 0, &g.count, 4);
  std::memcpy(mem.data() + 4, &g.limit, 4);
  std::memcpy(mem.data() + 8, &g.level, 4);
  std::memcpy(mem.data() + 12, &g.small, 2);
  std::memcpy(app.unit->globalMemPersist().data(), &g.starts, 4);

  std::vector<unsigned char> stack(64);
  DebuggerContext c(stack.data(), stack.size());
  c.setUnit(app.unit.get());
  c.setSymbolManager(&app.symbols);
  c.setCurrentFunction("Cond");
  c.setBreakpoint(BreakPoint("Cond", 1, op1, op, op2));
  std::atomic<bool> stopped{false};
  c.breakPointReached().connect([&](const BreakPoint&) { stopped = true; });
  std::atomic<bool> done{false};
  std::thread program([&] {
    c.beginCycle();
    c.updateLine(1);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done && !stopped && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (stopped) c.continueExecution();
  program.join();
  return stopped;
}

TEST(DebuggerContextTest, ConditionsCompareOperand1WithALiteralOrAPath) {
  EngineApp app({});
  constexpr int eq = BreakPoint::kEqual, ne = BreakPoint::kNotEqual, gt = BreakPoint::kGreater,
                lt = BreakPoint::kLess, ge = BreakPoint::kGreaterEqual, le = BreakPoint::kLessEqual;
  const struct {
    const char* name;
    Globals g;
    std::string op1;
    int op;
    std::string op2;
    bool stops;
  } rows[] = {
      {"no condition", {}, "", eq, "", true},
      {"operand 2 empty", {}, ".gCount", eq, "", true},
      {"equal literal", {.count = 5}, ".gCount", eq, "5", true},
      {"equal literal, other value", {.count = 6}, ".gCount", eq, "5", false},
      {"not equal", {.count = 6}, ".gCount", ne, "5", true},
      {"not equal, same value", {.count = 5}, ".gCount", ne, "5", false},
      {"greater, negative values", {.count = -3}, ".gCount", gt, "-4", true},
      {"less than a positive, as numbers", {.count = -3}, ".gCount", lt, "2", true},
      {"greater or equal, equal", {.count = -3}, ".gCount", ge, "-3", true},
      {"less or equal, greater", {.count = -3}, ".gCount", le, "-4", false},
      {"plus sign", {.count = 5}, ".gCount", eq, "+5", true},
      {"INT greater, as numbers", {.small = 300}, ".gSmall", gt, "255", true},
      {"INT out of range reads as 0", {.small = 0}, ".gSmall", eq, "70000", true},
      {"UDINT above the signed range", {.starts = 4000000000u}, ".pStarts", gt, "1", true},
      {"UDINT literal with a sign", {.starts = 0}, ".pStarts", eq, "-1", true},
      {"REAL less", {.level = 2.5f}, ".gLevel", lt, "10", true},
      {"REAL greater", {.level = 2.5f}, ".gLevel", gt, "2.4", true},
      {"REAL exponent form", {.level = 20.0f}, ".gLevel", gt, "1e1", true},
      {"REAL equal", {.level = -0.75f}, ".gLevel", eq, "-0.75", true},
      {"unreadable literal is 0", {.count = 0}, ".gCount", eq, "5x", true},
      {"path operand 2", {.count = 5, .limit = 7}, ".gCount", lt, ".gLimit", true},
      {"path operand 2, equal", {.count = 5, .limit = 7}, ".gCount", eq, ".gLimit", false},
      {"path in other case", {.count = 7, .limit = 7}, ".GCOUNT", eq, ".glimit", true},
      {"operand 2 larger than operand 1", {}, ".gCount", eq, ".gText", false},
      {"unknown operand 1", {}, ".gNone", eq, "0", false},
      {"unknown operand 2", {}, ".gCount", eq, ".gNone", false},
      {"unknown operator", {.count = 5}, ".gCount", 6, "5", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stops(app, row.g, row.op1, row.op, row.op2), row.stops);
  }
}

TEST(DebuggerContextTest, LiteralsOfOneTypeServeVariablesOfAnySize) {
  // Two STRING variables, 4 and 16 bytes, compared with the same literal in
  // one cycle: each gets a literal of its own size.
  MessageSink sink;
  EngineApp app({});
  std::vector<unsigned char> stack(64);
  DebuggerContext c(stack.data(), stack.size());
  c.setUnit(app.unit.get());
  c.setSymbolManager(&app.symbols);
  c.setCurrentFunction("Cond");
  c.setTracepoint(TracePoint("Cond", 1, ".gCode", BreakPoint::kEqual, "0", "code", 0));
  c.setTracepoint(TracePoint("Cond", 2, ".gText", BreakPoint::kEqual, "0", "text", 0));
  c.setTracepoint(TracePoint("Cond", 3, ".gText", BreakPoint::kLessEqual, "0", "text again", 0));
  c.beginCycle();
  c.updateLine(1);
  c.updateLine(2);
  c.updateLine(3);
  c.endCycle();
  const std::vector<std::pair<int, std::string>> expected = {{500, "code"}, {500, "text"}, {500, "text again"}};
  EXPECT_EQ(sink.drain(), expected);
}

// ---- tracepoints and the hook's fast path -------------------------------------

TEST(DebuggerContextTest, TracepointsPostTheirTextAtLevel500) {
  MessageSink sink;
  EngineApp app({"Counter"});
  DebuggedRun run(app, "Counter");
  run.context().setTracepoint(TracePoint("Counter", 15, "", 0, "", "count=$Counter.count g=$.gCount", 0));
  run.context().setTracepoint(TracePoint("Counter", 14, ".gCount", BreakPoint::kGreaterEqual, "2",
                                         "level $Counter.level", 0));
  run.context().setTracepoint(TracePoint("Counter", 14, "", 0, "", "shadowed by the first", 0));
  run.start(2);
  ASSERT_TRUE(run.join());
  EXPECT_EQ(run.untaken(), std::vector<Stop>{});
  const std::vector<std::pair<int, std::string>> expected = {
      {500, "count=101 g=1"}, {500, "level 50.5"}, {500, "count=102 g=2"}};
  EXPECT_EQ(sink.drain(), expected);
}

TEST(DebuggerContextTest, HookTakesNoLockWhileThereIsNothingToDo) {
  std::vector<unsigned char> stack(64);
  DebuggerContext c(stack.data(), stack.size());
  c.setCurrentFunction("Main");
  // Whether a line report returns within the bound while another thread
  // holds the context's lock.
  const auto reportsWhileLocked = [&c](std::chrono::milliseconds bound) {
    Pt::System::MutexLock hold(c.mutex());
    std::atomic<bool> done{false};
    std::thread program([&] {
      c.updateLine(1);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool returned = done;
    hold.unlock();
    program.join();
    return returned;
  };
  const auto generous = std::chrono::milliseconds(5000);  // ends as soon as it returns
  const auto brief = std::chrono::milliseconds(100);
  EXPECT_TRUE(reportsWhileLocked(generous));
  c.setTracepoint(TracePoint("Other", 1, "", 0, "", "x", 0));
  EXPECT_FALSE(reportsWhileLocked(brief));  // points set: matching holds the lock
  c.clearTracepoints();
  EXPECT_TRUE(reportsWhileLocked(generous));
  c.setBreakpoint(BreakPoint("Other", 1, "", 0, ""));
  c.terminate();
  EXPECT_TRUE(reportsWhileLocked(generous));
}

TEST(DebuggerContextTest, CallStackNamesEachEntryByTheTextItWasGiven) {
  std::vector<unsigned char> stack(64);
  DebuggerContext c(stack.data(), stack.size());
  // Texts made for one call only, as hand-written code passes them: a new
  // name may come at the address of an old one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    c.resetCallStack();
    c.enterCall(std::string("Main"), 0);
    c.enterCall(std::string("Adder"), 7);
    c.enterCall(std::string("Scaler_with_a_long_name"), 8);
    c.leaveCall();
    c.enterCall(std::string("Limit"), 9);
    EXPECT_EQ(c.callStack(), (std::vector<std::string>{"Main;0", "Adder;7", "Limit;9"}));
    EXPECT_EQ(c.callDepth(), 3u);
  }
}

TEST(DebuggerContextTest, CallStackCopiedWhileTheProgramCallsIsOneItHad) {
  std::vector<unsigned char> stack(64);
  DebuggerContext c(stack.data(), stack.size());
  constexpr int kDepth = 40;  // deeper than the entries made at first
  std::vector<std::string> names;
  std::vector<std::string> expected{"Main;0"};
  for (int i = 1; i <= kDepth; ++i) {
    names.push_back("FB" + std::to_string(i));
    expected.push_back(names.back() + ";" + std::to_string(i));
  }
  const std::string main = "Main";
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread program([&] {
    while (!stop) {
      c.resetCallStack();
      c.enterCall(main, 0);
      for (int i = 1; i <= kDepth; ++i) c.enterCall(names[i - 1], i);
      for (int i = kDepth; i >= 1; --i) {
        c.leaveCall();
        if (i % 3 == 0) c.enterCall(names[i - 1], i), c.leaveCall();
      }
      c.leaveCall();
      ++rounds;
    }
  });
  for (int copy = 0; copy < 2000; ++copy) {
    const std::vector<std::string> seen = c.callStack();
    ASSERT_LE(seen.size(), expected.size());
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin())) << "copy " << copy;
  }
  // With the stack grown, calls go on while the debugger holds the lock.
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (rounds < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  {
    Pt::System::MutexLock hold(c.mutex());
    const int before = rounds;
    while (rounds < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GE(rounds, before + 2) << "the calls waited for the lock";
  }
  stop = true;
  program.join();
}

}  // namespace
