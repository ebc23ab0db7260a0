/*
 * Runs a Debugger over loopback TCP against a test application and checks what a connected tool
 * receives and when the program is held or runs on. The fixture's program thread executes a cycle
 * only when the test allows one, while the test thread plays the tool through a blocking socket.
 * Tests mostly keep in step by waiting for replies: a point command is answered before the next
 * cycle is allowed, and a stop is read before memory is asked for. The cycle counts are shared
 * under a mutex. At the end the debugger is closed before the program thread is joined, because a
 * program held at a breakpoint would not finish its cycle.
 */
#include <kivo/vm/Debugger.h>

#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/Protocol.h>

#include <Pt/Net/TcpSocket.h>
#include <Pt/System/Application.h>
#include <Pt/System/IOTimeout.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Mutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::vm::debugger;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Offsets from here on reach global memory instead of the frame: gCount is read at kGlobal itself
// and the reference of gText at kGlobal + 16.
constexpr std::uint32_t kGlobal = 2147483647u;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the function before the line, the reverse of the wire order, which encodeCommand sees to.
// Operator 0 compares for equality; without operands the breakpoint is unconditional.
Bytes breakAt(const std::string& function, std::int32_t line, std::string op1 = {}, int op = 0, std::string op2 = {}) {
  Command c;
  c.code = CommandCode::SetBreakpoint;
  c.function = function;
  c.line = line;
  c.op1 = std::move(op1);
  c.op = op;
  c.op2 = std::move(op2);
  return encodeCommand(c);
}

// Meant for commands without arguments; others would go out with their fields at the defaults.
Bytes simple(CommandCode code) {
  Command c;
  c.code = code;
  return encodeCommand(c);
}

// Serves all three read commands by filling both address and offset from where. The offset keeps
// only the low 32 bits, which does no harm for ReadMemory, as that sends the 64-bit address.
Bytes read(CommandCode code, std::uint64_t where, std::uint32_t length) {
  Command c;
  c.code = code;
  c.address = where;
  c.offset = static_cast<std::uint32_t>(where);
  c.length = length;
  c.name = "ref";
  return encodeCommand(c);
}

Bytes stopped(std::int32_t line, const std::string& function) { return encodeStopped(line, function); }

/// One engineering tool: a blocking connection with bounded waits.
class Tool final : public ByteSource {
public:
  explicit Tool(std::uint16_t port) {
    // A read that gets nothing for 5000 ms throws, so a missing reply fails the test instead of
    // hanging it.
    socket_.setTimeout(5000);
    socket_.connect(Pt::Net::Endpoint("127.0.0.1", port));
  }
  void send(const Bytes& b) {
    // A write may take only part of the bytes; done counts what went out, and each pass offers the
    // rest.
    std::size_t done = 0;
    while (done < b.size()) done += socket_.write(reinterpret_cast<const char*>(b.data()) + done, b.size() - done);
  }
  // decodeServerMessage pulls its bytes through this. A result of 0 means that the stream has
  // ended.
  std::size_t readSome(unsigned char* buf, std::size_t n) override {
    return socket_.read(reinterpret_cast<char*>(buf), n);
  }
  /// Exactly n bytes, or fewer when the stream ends.
  Bytes receive(std::size_t n) {
    // Sized for the full request and cut at the end to what came. An empty result therefore shows
    // that the debugger closed the connection, whereas mere silence throws from readSome.
    Bytes b(n);
    std::size_t done = 0;
    while (done < n) {
      const std::size_t got = readSome(b.data() + done, n - done);
      if (got == 0) break;
      done += got;
    }
    b.resize(done);
    return b;
  }
  // expect must fit the request just sent, because a data message tells neither its kind nor its
  // length. With the default, a data message throws ProtocolError.
  ServerMessage message(DataExpectation expect = {}) {
    auto m = decodeServerMessage(*this, expect, 1 << 20);
    if (!m) throw std::runtime_error("connection ended");
    return *m;
  }
  /// True when nothing arrives within ms.
  bool quiet(int ms) {
    // Only a timeout counts as silence. A closed connection returns from read at once and gives
    // false, so true also shows that the tool is still connected. A byte that does arrive is used
    // up here.
    socket_.setTimeout(ms);
    char c;
    bool silent = false;
    try {
      socket_.read(&c, 1);
    } catch (const Pt::System::IOTimeout&) {
      silent = true;
    }
    socket_.setTimeout(5000);
    return silent;
  }
  void close() { socket_.close(); }

private:
  Pt::Net::TcpSocket socket_;
};

/// The engine's test application with one program in a machine under a
/// debugger, and a program thread that runs cycles when the test allows.
class DebuggerTest : public ::testing::Test {
protected:
  void load(const std::string& program, bool bind = true) {
    std::ifstream in(KIVO_ENGINE_UNIT, std::ios::binary);
    ASSERT_TRUE(in) << KIVO_ENGINE_UNIT;
    unit_ = VirtualMachine::load(in, {}, true, true);
    ASSERT_NE(unit_, nullptr);
    unit_->setFile(KIVO_ENGINE_UNIT);
    instance_ = VirtualMachine::loadProgram(*unit_, program, bind);
    ASSERT_NE(instance_, nullptr);
    symbols_.attach(*unit_, {instance_});
    machine_.init(4096, symbols_);
    // The machine must have been initialized by now, since a Debugger refuses one without a
    // context.
    debugger_ = std::make_unique<Debugger>(machine_);
    // Port 0 lets the system pick a free port; tests ask port() for it, and must ask again after
    // another setup.
    debugger_->setup("127.0.0.1", 0);
    ASSERT_NE(debugger_->port(), 0);
    debugger_->start(*instance_);
    // Started last, when all that the thread uses is in place. It sleeps until the first allow.
    thread_ = std::thread([this] { programThread(); });
  }

  void TearDown() override {
    // The order matters. close releases a program held at a breakpoint, without which join would
    // wait forever. The debugger may go only after the thread that calls it has ended, and the
    // instance is unloaded before the unit it was loaded from. The checks cover a load that failed
    // halfway.
    if (debugger_) debugger_->close();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    debugger_.reset();
    VirtualMachine::unloadProgram(instance_);
    VirtualMachine::unload(unit_);
  }

  void programThread() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || allowed_ > done_; });
      // quit_ comes before cycles still due, so allowed cycles that have not begun are dropped at
      // the end of a test.
      if (quit_) return;
      // The cycle runs without the mutex: it may stand at a breakpoint for long, and the test must
      // still get through allow, done and settle.
      lock.unlock();
      try {
        debugger_->executeProgram();
      } catch (const std::exception& e) {
        lock.lock();
        // A failed cycle counts as done, so settle does not wait for it in vain. The text is
        // stored under the same lock as the count, so it is there once settle has returned.
        error_ = e.what();
        ++done_;
        changed_.notify_all();
        continue;
      }
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  /// Lets n more cycles run.
  void allow(int n) {
    std::lock_guard lock(mutex_);
    // Adds to a running total and does not wait: allow(2) and then allow(3) make five cycles since
    // load.
    allowed_ += n;
    changed_.notify_all();
  }
  /// Waits until all allowed cycles are done.
  bool settle(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // False means that the limit passed with a cycle unfinished, which tests also use to show that
    // the program is held. With nothing due it is true at once.
    return changed_.wait_for(lock, limit, [this] { return done_ == allowed_; });
  }
  int done() {
    std::lock_guard lock(mutex_);
    // Counts finished cycles only: while the program stands in its third cycle this is 2.
    return done_;
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  /// A tool connected once the debugger has let the last one go: until it
  /// has, a tool is told that another is connected and closed.
  /// It has asked for the call stack and had it.
  std::unique_ptr<Tool> connectWhenFree() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto tool = std::make_unique<Tool>(debugger_->port());
      // Connecting succeeds even while another tool has the slot, so only an answer shows that
      // this one is served. A busy debugger sends a message instead of data or has already closed;
      // both lead to another try after 1 ms. After 5 s the last try is returned as it is, and the
      // caller's next exchange shows the failure.
      tool->send(simple(CommandCode::GetCallStack));
      try {
        if (tool->message({DataExpectation::CallStack, 0}).code == MessageCode::Data) return tool;
      } catch (const std::exception&) {
        // Turned away and closed.
      }
      if (std::chrono::steady_clock::now() > until) return tool;
      std::this_thread::sleep_for(1ms);
    }
  }

  /// Sends a point command and expects the single byte 103 back.
  void command(Tool& tool, const Bytes& bytes) {
    // A stop that is still unread must be received first, or its leading 100 would be taken for
    // the answer.
    tool.send(bytes);
    EXPECT_EQ(tool.receive(1), Bytes{103});
  }
  // refOffset is the place in the frame that holds the variable's address; the debugger follows
  // it. The reply is the code 15 and four bytes of value, so the value starts at index 1. A short
  // reply fails the test and gives 0.
  std::int32_t int32At(Tool& tool, std::uint32_t refOffset) {
    tool.send(read(CommandCode::ReadMemoryByRef, refOffset, 4));
    const Bytes b = tool.receive(5);
    EXPECT_EQ(b.size(), 5u);
    std::int32_t v = 0;
    if (b.size() == 5) std::memcpy(&v, b.data() + 1, 4);
    return v;
  }

  // Both raw pointers are released in TearDown, after the program thread has ended.
  Unit* unit_ = nullptr;
  ProgramInfo* instance_ = nullptr;
  SymbolManager symbols_;
  VirtualMachine machine_;
  std::unique_ptr<Debugger> debugger_;
  std::thread thread_;
  // Guards allowed_, done_, quit_ and error_. changed_ wakes both the program thread and a waiting
  // settle.
  std::mutex mutex_;
  std::condition_variable changed_;
  // Totals since load; a cycle is due while allowed_ is greater than done_.
  int allowed_ = 0, done_ = 0;
  bool quit_ = false;
  std::string error_;
};

// Counter's frame: tick at 0; the addresses of count (DINT), total (LINT)
// and level (REAL) in the static block at 8, 16 and 24. count starts at
// 100; line 11 adds 1 to it, line 12 adds tick (always 1) to total.
constexpr std::uint32_t kCountRef = 8;

TEST(DebuggerSetupTest, AMachineWithoutContextIsRefused) {
  // Never initialized, so it has no context.
  VirtualMachine bare;
  EXPECT_THROW(Debugger{bare}, std::logic_error);
}

TEST_F(DebuggerTest, StopsAtABreakpointUntilContinued) {
  load("Counter");
  Tool tool(debugger_->port());
  // The unconditional breakpoint exactly as it is on the wire.
  tool.send({2, 12, 0, 0, 0, 'C', 'o', 'u', 'n', 't', 'e', 'r', 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(tool.receive(1), Bytes{103});
  allow(2);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  EXPECT_FALSE(settle(50ms)) << "the program runs on at a breakpoint";
  EXPECT_EQ(int32At(tool, kCountRef), 101);

  tool.send(simple(CommandCode::Continue));
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  EXPECT_EQ(int32At(tool, kCountRef), 102);
  command(tool, simple(CommandCode::ClearBreakpoints));
  tool.send(simple(CommandCode::Continue));
  EXPECT_TRUE(settle());
  allow(3);
  EXPECT_TRUE(settle());
  EXPECT_TRUE(tool.quiet(50));
  EXPECT_EQ(error(), "");
}

TEST_F(DebuggerTest, ConditionsOnALiteralAndOnAnotherVariable) {
  load("Counter");
  Tool tool(debugger_->port());
  command(tool, breakAt("Counter", 12, "Counter.count", 0, "103"));
  allow(6);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  EXPECT_EQ(int32At(tool, kCountRef), 103);
  EXPECT_EQ(done(), 2);
  command(tool, simple(CommandCode::ClearBreakpoints));
  // total (LINT, 8 bytes) against tick (DINT): holds where total is 1.
  command(tool, breakAt("Counter", 12, "Counter.total", 0, "Counter.tick"));
  tool.send(simple(CommandCode::Continue));
  EXPECT_TRUE(settle());
  EXPECT_TRUE(tool.quiet(50)) << "operands of different sizes never compare equal";

  command(tool, simple(CommandCode::ClearBreakpoints));
  command(tool, breakAt("Counter", 12, "Counter.tick", 1, "Counter.count"));
  allow(1);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  EXPECT_EQ(int32At(tool, kCountRef), 107);
  // A condition on a path that names nothing never holds.
  command(tool, simple(CommandCode::ClearBreakpoints));
  command(tool, breakAt("Counter", 12, "Counter.nothing", 0, "1"));
  tool.send(simple(CommandCode::Continue));
  allow(2);
  EXPECT_TRUE(settle());
  EXPECT_TRUE(tool.quiet(50));
}

TEST_F(DebuggerTest, StepsOverAndIntoAFunctionBlockCall) {
  load("Caller");
  Tool tool(debugger_->port());
  command(tool, breakAt("Caller", 21));
  allow(1);
  EXPECT_EQ(tool.receive(stopped(21, "Caller").size()), stopped(21, "Caller"));
  tool.send(simple(CommandCode::StepInto));
  EXPECT_EQ(tool.receive(stopped(30, "Adder").size()), stopped(30, "Adder"));
  tool.send(simple(CommandCode::GetCallStack));
  EXPECT_EQ(tool.message({DataExpectation::CallStack, 0}).text, "Caller;0\nAdder;21\n");
  tool.send(simple(CommandCode::StepOver));
  EXPECT_EQ(tool.receive(stopped(31, "Adder").size()), stopped(31, "Adder"));
  // Over the end of the function block: back in the caller.
  tool.send(simple(CommandCode::StepOver));
  EXPECT_EQ(tool.receive(stopped(22, "Caller").size()), stopped(22, "Caller"));
  // Step over from the end of the cycle stops at the next cycle's first line.
  tool.send(simple(CommandCode::StepOver));
  // The rest of this cycle holds no further stop, so it finishes; the step stays pending for the
  // next one.
  EXPECT_TRUE(settle());
  allow(1);
  EXPECT_EQ(tool.receive(stopped(20, "Caller").size()), stopped(20, "Caller"));
  tool.send(simple(CommandCode::Continue));
  // Step over at the breakpoint's line leaves the call out.
  EXPECT_EQ(tool.receive(stopped(21, "Caller").size()), stopped(21, "Caller"));
  // The called block runs whole, and the program stops at 22 instead of 30.
  tool.send(simple(CommandCode::StepOver));
  EXPECT_EQ(tool.receive(stopped(22, "Caller").size()), stopped(22, "Caller"));
  command(tool, simple(CommandCode::ClearBreakpoints));
  tool.send(simple(CommandCode::Continue));
  EXPECT_TRUE(settle());
}

TEST_F(DebuggerTest, TracepointTextsReachTheHostsLoopAndTheTool) {
  load("Counter");
  std::vector<std::string> texts;
  // Nothing runs this loop during the test, so the events wait in it until run is called below.
  Pt::System::MainLoop& loop = Pt::System::Application::instance().loop();
  Pt::Connection route = loop.route<MessageEvent>([&texts](const MessageEvent& e) {
    // Runs inside loop.run on the test's own thread, so texts needs no lock.
    if (e.level() == 500) texts.push_back(e.message());
  });
  Tool tool(debugger_->port());
  Command trace;
  trace.code = CommandCode::SetTracepoint;
  trace.function = "Counter";
  trace.line = 11;
  trace.message = "count $Counter.count total $Counter.total";
  command(tool, encodeCommand(trace));
  allow(2);
  EXPECT_TRUE(settle());
  // The tool gets each text as a message, in the order they fired.
  Bytes expected = encodeMessage("count 100 total 0");
  const Bytes second = encodeMessage("count 101 total 1");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(tool.receive(expected.size()), expected);
  command(tool, simple(CommandCode::ClearTracepoints));
  allow(1);
  EXPECT_TRUE(settle());
  // Posted behind the trace events, so run delivers those first and then returns.
  loop.post([&loop] { loop.exit(); });
  loop.run();
  // The route's handler refers to the local texts, while the loop belongs to the application and
  // outlives this test.
  route.close();
  EXPECT_EQ(texts, (std::vector<std::string>{"count 100 total 0", "count 101 total 1"}));
  EXPECT_TRUE(tool.quiet(20)) << "a cleared tracepoint still sends";
}

TEST_F(DebuggerTest, MemoryReads) {
  load("Counter");
  Tool tool(debugger_->port());
  command(tool, breakAt("Counter", 14));
  allow(1);
  EXPECT_EQ(tool.receive(stopped(14, "Counter").size()), stopped(14, "Counter"));

  // The address of count, read from the frame, then count at that address.
  tool.send(read(CommandCode::ReadMemoryByOffset, kCountRef, 8));
  const Bytes ref = tool.receive(9);
  ASSERT_EQ(ref.size(), 9u);
  std::uint64_t address = 0;
  std::memcpy(&address, ref.data() + 1, 8);
  tool.send(read(CommandCode::ReadMemory, address, 4));
  EXPECT_EQ(tool.receive(5), (Bytes{15, 101, 0, 0, 0}));
  // gCount, in global memory, after one cycle's line 13.
  tool.send(read(CommandCode::ReadMemoryByOffset, kGlobal, 4));
  EXPECT_EQ(tool.receive(5), (Bytes{15, 1, 0, 0, 0}));

  // A read that cannot be done is still answered in full length, with zeros, because the reply has
  // no room for an error and the tool counts on the bytes it asked for. The stack row runs to 4000
  // + 200 = 4200, past the 4096 given to init.
  const struct {
    const char* name;
    Bytes command;
    std::size_t length;
  } zeros[] = {
      {"length 0", read(CommandCode::ReadMemory, address, 0), 0},
      {"refused address", read(CommandCode::ReadMemory, 16, 6), 6},
      {"range leaving its region", read(CommandCode::ReadMemory, address, 5000), 5000},
      {"zero reference (the empty gText)", read(CommandCode::ReadMemoryByRef, kGlobal + 16, 3), 3},
      {"offset outside the stack", read(CommandCode::ReadMemoryByOffset, 4000, 200), 200},
      {"persistent memory past its end", read(CommandCode::ReadMemoryByOffset, 3221225470u + 2, 4), 4},
      {"larger than any memory", read(CommandCode::ReadMemoryByOffset, 0, 20u << 20), 20u << 20},
  };
  for (const auto& row : zeros) {
    SCOPED_TRACE(row.name);
    tool.send(row.command);
    // One byte more than the data, for the code 15; a read of length 0 is answered by the code
    // alone.
    Bytes expected(row.length + 1, 0);
    expected[0] = 15;
    EXPECT_EQ(tool.receive(row.length + 1), expected);
  }
  tool.send(simple(CommandCode::Continue));
  EXPECT_TRUE(tool.quiet(20));
}

TEST_F(DebuggerTest, RuntimeErrorIsAMessageThenTerminated) {
  // Loaded without binding, so its first cycle ends in the runtime error.
  load("Unbound", false);
  Tool tool(debugger_->port());
  command(tool, simple(CommandCode::ClearBreakpoints));  // the tool is served from here on
  allow(1);
  EXPECT_TRUE(settle());
  EXPECT_EQ(error(), "Runtime error R1001: Program not found in this unit");
  const Bytes expected =
      concat({encodeMessage("Runtime error R1001: Program not found in this unit"), Bytes{101}});
  EXPECT_EQ(tool.receive(expected.size()), expected);
  // The notification has arrived: waitEnd returns at once.
  debugger_->waitEnd();
}

TEST_F(DebuggerTest, WaitEndReturnsForANotificationThatComesLater) {
  load("Unbound", false);
  std::thread waiter([this] { debugger_->waitEnd(); });
  // Gives the waiter time to get into waitEnd. Should it be too short, the test still passes,
  // since waitEnd also returns for a notification that has already come.
  std::this_thread::sleep_for(20ms);
  allow(1);
  waiter.join();
  EXPECT_TRUE(settle());
  EXPECT_NE(error(), "");
}

TEST_F(DebuggerTest, WaitEndGivesUpTheGlobalLockWhileItWaits) {
  load("Counter");
  allow(1);
  ASSERT_TRUE(settle());  // the context has the unit's global lock from here on
  auto* global = static_cast<Pt::System::Mutex*>(machine_.context()->lock());
  ASSERT_EQ(global, &unit_->globalMutex());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // waitEnd is entered with the lock held and must hold it again when it returns, since the
    // waiter unlocks it afterwards.
    global->lock();
    debugger_->waitEnd();
    returned = true;
    global->unlock();
  });
  // Counter takes the global lock at line 13: it runs while waitEnd waits.
  allow(3);
  EXPECT_TRUE(settle());
  // Cycles that end normally are no end notification, so the waiter still waits.
  EXPECT_FALSE(returned);
  ProgramInfo* unbound = VirtualMachine::loadProgram(*unit_, "Unbound", false);
  // No cycle is running here, as settle has returned. The next one runs the unbound program, whose
  // error gives waitEnd its notification.
  debugger_->start(*unbound);
  allow(1);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(settle());
  EXPECT_NE(error(), "");
  debugger_->start(*instance_);  // the machine lets go of the unbound instance
  VirtualMachine::unloadProgram(unbound);
}

TEST_F(DebuggerTest, MessagesWithoutAToolAreNotKeptForTheNext) {
  load("Unbound", false);
  // The error happens before a tool has connected. Had its text been kept, it would reach the tool
  // ahead of the call stack, with the code Message instead of Data.
  allow(1);
  EXPECT_TRUE(settle());
  Tool tool(debugger_->port());
  tool.send(simple(CommandCode::GetCallStack));
  const ServerMessage m = tool.message({DataExpectation::CallStack, 0});
  EXPECT_EQ(m.code, MessageCode::Data);
}

TEST_F(DebuggerTest, BreakpointsOutliveTheToolAndASecondToolIsToldTheSlotIsTaken) {
  load("Counter");
  auto first = std::make_unique<Tool>(debugger_->port());
  // The part after the dot does not last: both the stop and the stored breakpoint name Counter.
  command(*first, breakAt("Counter.sub", 12));
  allow(3);
  EXPECT_EQ(first->receive(stopped(12, "Counter").size()), stopped(12, "Counter"));

  {
    Tool busy(debugger_->port());
    busy.send(simple(CommandCode::GetCallStack));
    const ServerMessage told = busy.message();
    EXPECT_EQ(told.code, MessageCode::Message) << "a second tool is told at once, not kept waiting";
    EXPECT_EQ(told.text, Debugger::busyMessage());
    // An empty result here is the end of the stream.
    EXPECT_EQ(busy.receive(1), Bytes{}) << "and let go";
  }
  first->close();  // leaves while the program stands at the breakpoint
  // The debugger may need a moment to notice that the first tool has left, so a plain connect
  // could still be turned away.
  auto later = connectWhenFree();
  Tool& second = *later;
  second.send(simple(CommandCode::GetCallStack));
  EXPECT_EQ(second.message({DataExpectation::CallStack, 0}).text, "Counter;0\n");
  const auto points = machine_.context()->breakpoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].funcName(), "Counter");
  // The first tool saw the stop of cycle one, with count 101; this tool continues into cycles two
  // and three, which makes 103.
  second.send(simple(CommandCode::Continue));
  EXPECT_EQ(second.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  second.send(simple(CommandCode::Continue));
  EXPECT_EQ(second.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  EXPECT_EQ(int32At(second, kCountRef), 103);
}

TEST_F(DebuggerTest, CloseReleasesAStoppedProgram) {
  load("Counter");
  Tool tool(debugger_->port());
  command(tool, breakAt("Counter", 12));
  allow(1);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  debugger_->close();
  // close lets the held cycle run to its end.
  EXPECT_TRUE(settle());
  EXPECT_EQ(tool.receive(1), Bytes{}) << "the connection is closed";
  // Without a server the program runs through its breakpoints.
  allow(2);
  EXPECT_TRUE(settle());
  // A new session stops there again: the breakpoint was kept.
  debugger_->setup("127.0.0.1", 0);
  Tool next(debugger_->port());
  next.send(simple(CommandCode::GetCallStack));
  // The answer shows that this tool is being served before the cycle runs; a stop with no tool
  // connected would not reach it.
  next.message({DataExpectation::CallStack, 0});
  allow(1);
  EXPECT_EQ(next.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  // stop also lets the held cycle finish, and TearDown still calls close after it.
  debugger_->stop();
  EXPECT_TRUE(settle());
}

TEST_F(DebuggerTest, AReleasedProgramRunsOnUntilTheNextStart) {
  load("Counter");
  Tool tool(debugger_->port());
  command(tool, breakAt("Counter", 12));
  allow(1);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  // Lets the cycle finish but keeps both the connection and the breakpoint.
  debugger_->release();
  EXPECT_TRUE(settle());
  // The tool's continue or step does not stop it again.
  tool.send(simple(CommandCode::StepInto));
  tool.send(simple(CommandCode::Continue));
  // Commands are handled in order, so this reply shows that the step and the continue were taken
  // before more cycles are allowed.
  command(tool, simple(CommandCode::ClearTracepoints));
  allow(3);
  EXPECT_TRUE(settle());
  EXPECT_TRUE(tool.quiet(20));
  // Arms the kept breakpoint again for the same connection.
  debugger_->start(*instance_);
  allow(1);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  tool.send(simple(CommandCode::Continue));
  command(tool, simple(CommandCode::ClearBreakpoints));
  EXPECT_TRUE(settle());
}

TEST_F(DebuggerTest, CloseIsPromptWhileAToolSentHalfACommand) {
  load("Counter");
  Tool tool(debugger_->port());
  command(tool, simple(CommandCode::ClearTracepoints));
  // Ends in the middle of the function's name, so the debugger is left waiting for the rest of the
  // command when close is called.
  tool.send({2, 12, 0, 0, 0, 'C', 'o'});
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  debugger_->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(machine_.context()->breakpoints().empty()) << "the half command was dropped";
}

TEST_F(DebuggerTest, StrayBytesAndBrokenCommandsEndOnlyTheirConnection) {
  load("Counter");
  {
    Tool tool(debugger_->port());
    // Codes 0 and 15 are ignored; the call stack is answered.
    tool.send({0, 15, 9});
    EXPECT_EQ(tool.message({DataExpectation::CallStack, 0}).code, MessageCode::Data);
    // A text beyond 64 KiB ends the connection.
    Bytes tooLong = {3, 1, 0, 0, 0};
    // One letter more than the limit, behind the code and the four bytes of the line.
    tooLong.resize(tooLong.size() + kMaxCommandString + 1, 'a');
    tooLong.push_back(0);
    try {
      tool.send(tooLong);
    } catch (const std::exception&) {
      // The server may close before it has all.
    }
    EXPECT_EQ(tool.receive(1), Bytes{});
  }
  {
    auto tool = connectWhenFree();
    tool->send({12, 1, 2, 3});  // half a read, then gone
  }
  auto next = connectWhenFree();
  Tool& tool = *next;
  command(tool, breakAt("Counter", 10));
  allow(1);
  EXPECT_EQ(tool.receive(stopped(10, "Counter").size()), stopped(10, "Counter"));
  tool.send(simple(CommandCode::Terminate));
  allow(2);
  EXPECT_TRUE(settle()) << "terminate runs on without stopping";
}

TEST_F(DebuggerTest, AToolThatTakesNoRepliesHoldsUpOnlyItself) {
  load("Counter");
  Tool tool(debugger_->port());
  Bytes reads;
  // Each short request asks for 1 << 20 = 1048576 bytes, so the replies soon fill the socket's
  // buffers and the debugger's write blocks.
  for (int i = 0; i < 200; ++i) {
    const Bytes one = read(CommandCode::ReadMemoryByOffset, 0, 1u << 20);
    reads.insert(reads.end(), one.begin(), one.end());
  }
  tool.send(reads);  // and never reads the 200 MiB of replies
  std::this_thread::sleep_for(20ms);
  allow(20);
  EXPECT_TRUE(settle()) << "the program runs on";
  const auto before = std::chrono::steady_clock::now();
  // Has to break off a write that the tool will never make room for.
  debugger_->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "a blocked write does not hold up close";
}

TEST_F(DebuggerTest, SetupAgainClosesFirst) {
  load("Counter");
  Tool old(debugger_->port());
  command(old, simple(CommandCode::ClearBreakpoints));
  // The new session listens on its own port, so the next tool asks port() again.
  debugger_->setup("127.0.0.1", 0);
  EXPECT_EQ(old.receive(1), Bytes{}) << "the old session's tool was let go";
  Tool tool(debugger_->port());
  command(tool, simple(CommandCode::ClearBreakpoints));
}

TEST_F(DebuggerTest, AConnectionThatSendsNoCommandIsClosedAndTheToolsGetIn) {
  load("Counter");
  // Shortens the wait for a first command to 300 ms for the session opened next.
  debugger_->setCommandTimeout(300);
  debugger_->setup("127.0.0.1", 0);
  struct Row {
    const char* name;
    Bytes sent;  // then nothing
  };
  for (const Row& row : {Row{"silent from the start", {}}, Row{"silent in a command", {2, 12, 0, 0, 0, 'C', 'o'}}}) {
    SCOPED_TRACE(row.name);
    Tool squatter(debugger_->port());
    if (!row.sent.empty()) squatter.send(row.sent);
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_EQ(squatter.receive(1), Bytes{}) << "closed by the debugger";
    // The clock starts only after the connection is made, when part of the 300 ms may be gone, so
    // 200 ms is what can be asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 200ms) << "not before its time";
    // Shows that the silent connection has given up the slot.
    auto tool = connectWhenFree();
    command(*tool, simple(CommandCode::ClearBreakpoints));
  }
  EXPECT_TRUE(machine_.context()->breakpoints().empty()) << "the half command was dropped";
}

TEST_F(DebuggerTest, AToolThatSentACommandMayThenWaitAsLongAsItLikes) {
  load("Counter");
  debugger_->setCommandTimeout(100);
  debugger_->setup("127.0.0.1", 0);
  Tool tool(debugger_->port());
  command(tool, breakAt("Counter", 12));
  // 400 ms is four times the limit, and quiet would be false on a closed connection: once a whole
  // command has come, the limit no longer applies.
  EXPECT_TRUE(tool.quiet(400)) << "still connected, waiting for the program";
  allow(1);
  EXPECT_EQ(tool.receive(stopped(12, "Counter").size()), stopped(12, "Counter"));
  tool.send(simple(CommandCode::Continue));
  command(tool, simple(CommandCode::ClearBreakpoints));
  EXPECT_TRUE(settle());
  // A limit of 0 is refused with an exception.
  EXPECT_THROW(debugger_->setCommandTimeout(0), std::invalid_argument);
}

}  // namespace
