#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/TracePoint.h>
#include <kivo/vm/VMContext.h>

#include <Pt/Signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Pt::System {
class Mutex;
}

namespace kivo::vm {

class DebuggerContextImpl;

/// The execution context the virtual machine creates: the line hook with
/// breakpoints, conditions, tracepoints and stepping, the call stack, and
/// the suspension of the program thread at a stop.
///
/// Two threads meet here. The program thread calls updateLine, enterCall,
/// leaveCall, beginCycle and endCycle; the debugger thread calls the other
/// operations, which take the context's lock and wake a waiting program.
/// The three signals are emitted on the program thread with the lock held:
/// their receivers must not call back into this context.
class KIVO_VM_API DebuggerContext : public VMContext {
public:
  /// Run modes.
  static constexpr int kRun = 0;
  static constexpr int kTerminate = 1;
  static constexpr int kStepOver = 2;
  static constexpr int kStepInto = 3;

  DebuggerContext(unsigned char* stack, std::uint64_t stackSize);
  ~DebuggerContext() override;
  DebuggerContext(const DebuggerContext&) = delete;
  DebuggerContext& operator=(const DebuggerContext&) = delete;

  /// The line hook; blocks the program thread at a breakpoint or step until
  /// the debugger continues, steps or terminates.
  void updateLine(int line) override;
  /// Pushes "name;number" onto the call stack, without the lock and, for a
  /// name seen before, without building a text.
  void enterCall(const std::string& name, int number) override;
  /// Pops the last call-stack entry; nothing on an empty stack.
  void leaveCall() override;

  // For the debugger thread.
  void setBreakpoint(const BreakPoint& breakpoint);
  /// Removes the first breakpoint of that POU and line; nothing if none.
  void removeBreakpoint(const std::string& function, int line);
  void clearBreakpoints();
  /// Stores a copy and initialises it with this context.
  void setTracepoint(const TracePoint& tracepoint);
  void removeTracepoint(const std::string& function, int line);
  void clearTracepoints();
  void continueExecution();
  /// Lets the program run on without any further stop until the mode
  /// changes again.
  void terminate();
  void stepOver();
  void stepInto();
  /// The active calls, oldest first.
  std::vector<std::string> callStack() const;
  /// The number of active calls.
  std::size_t callDepth() const;
  std::vector<BreakPoint> breakpoints() const;
  std::vector<TracePoint> tracepoints() const;
  /// The symbol manager was replaced: the tracepoints look their names up
  /// again (the conditions forget theirs at every beginCycle). Not while
  /// the program runs a cycle.
  void resolveAgain();
  int mode() const;
  /// True while the program thread waits at a breakpoint or step.
  bool isStopped() const;
  /// The lock that guards the mode and the point lists, and under which the
  /// call stack is copied (the program thread's calls push and pop without
  /// it). The program thread gives it up only while it waits at a stop.
  Pt::System::Mutex& mutex() const;

  // For the program thread, around each cycle.
  /// Step over stops again at the program's own depth; empties the
  /// condition caches.
  void beginCycle();
  void endCycle();
  /// Empties the call stack: a cycle that ended in an exception left its
  /// calls on it, for the debugger to show.
  void resetCallStack();

  /// A step stopped: line and current function.
  Pt::Signal<int, std::string>& lineUpdated();
  /// A breakpoint stopped: a copy of it.
  Pt::Signal<BreakPoint>& breakPointReached();
  /// The virtual machine aborted the run with a runtime error.
  Pt::Signal<>& terminated();
  /// A tracepoint fired: its text, as it also goes to the application's
  /// messages (level 500). Sent on the program's thread with the context's
  /// lock held: a slot must not call back into the context.
  Pt::Signal<std::string>& traced();

private:
  DebuggerContextImpl* impl_;
};

}  // namespace kivo::vm
