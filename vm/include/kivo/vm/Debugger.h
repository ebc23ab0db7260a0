#pragma once

#include <kivo/vm/Api.h>

#include <Pt/BasicEvent.h>
#include <Pt/Connectable.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

class DebuggerImpl;
class ProgramInfo;
class VirtualMachine;

/// The online debugger server of one virtual machine: it listens on a TCP
/// port, serves one engineering tool at a time on a thread of its own, and
/// carries the tool's commands out on the machine and its DebuggerContext.
/// It also runs the program under its control for the host.
///
/// The machine (not owned) must have been initialised (init) before the
/// debugger is built, must not be initialised again while the debugger
/// lives, and must outlive it; the program's task must have stopped before
/// the debugger is destroyed. setup, start, release, stop, close, waitEnd,
/// announceChange, announceGone and flush belong
/// to the hosting thread; executeProgram to the program's task thread.
/// Only the debugger's own thread touches the tool's connection: the other
/// threads post whole messages to it and never wait for the network.
/// Breakpoints and tracepoints live in the context: they survive tool
/// disconnects and close().
///
/// One tool at a time, and no connection can keep the tools out: one that
/// has not sent a complete command within the command timeout of
/// connecting, or falls silent in the middle of a command, or takes no
/// reply for that long, is closed; a tool that connects while another is
/// served is told so in a message (102) and closed at once.
class KIVO_VM_API Debugger : public Pt::Connectable {
public:
  /// The bytes of one message for the tool, posted to the debugger's loop.
  /// zeroFill 0 bytes follow the bytes on the wire. A message is written
  /// only to the connection it was made for (connection(), counted from 1
  /// per debugger; 0: none), so nothing meant for one tool reaches another.
  class KIVO_VM_API SendEvent : public Pt::BasicEvent<SendEvent> {
  public:
    explicit SendEvent(std::vector<unsigned char> bytes, std::uint64_t connection = 0,
                       std::uint64_t zeroFill = 0);
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    std::uint64_t connection() const { return connection_; }
    std::uint64_t zeroFill() const { return zeroFill_; }

  private:
    std::vector<unsigned char> bytes_;
    std::uint64_t connection_;
    std::uint64_t zeroFill_;
  };

  /// Connects to the machine's context and messageEvent(). Throws
  /// std::logic_error when the machine has no context (init not called).
  explicit Debugger(VirtualMachine& machine);
  /// Closes first.
  ~Debugger() override;
  Debugger(const Debugger&) = delete;
  Debugger& operator=(const Debugger&) = delete;

  /// Closes, then listens on host and the low 16 bits of port (0 picks a
  /// free port, see port()) and starts the debugger thread. A listen
  /// failure throws Pt::System::IOError before any thread exists.
  void setup(const std::string& host, std::uint64_t port);
  /// The port listened on while set up; 0 otherwise.
  std::uint16_t port() const;
  static constexpr int kDefaultCommandTimeoutMs = 5000;
  /// The command timeout in ms (> 0; kDefaultCommandTimeoutMs until set),
  /// taking effect at the next setup(). Throws std::invalid_argument for
  /// ms <= 0.
  void setCommandTimeout(int ms);
  /// The text a tool gets when another tool is connected.
  static const char* busyMessage();

  /// Begins a run of the program (VirtualMachine::begin). A run that an
  /// earlier stop() or close() let go is armed again: breakpoints stop it.
  void start(ProgramInfo& program);
  /// One cycle: beginCycle, VirtualMachine::execute, endCycle. Blocks the
  /// calling thread while the program stands at a breakpoint or step.
  void executeProgram();
  /// Lets a program standing at a stop go and keeps it running without
  /// stops until the next start() or setup(): the tool may still change
  /// breakpoints, but step and continue no longer stop the program. For a
  /// host that is about to stop the program's task.
  void release();
  /// Ends the run (VirtualMachine::end) after release().
  void stop();
  /// Ends the run as stop() does, stops listening, ends the tool's
  /// connection (also in the middle of a command) and joins the debugger
  /// thread. Nothing when not set up.
  void close();
  /// A breakpoint or tracepoint that an application change dropped, and why.
  struct DroppedPoint {
    bool tracepoint = false;
    std::string function;
    std::int32_t line = 0;
    std::string reason;
  };
  /// Tells the connected tool, after what was posted for it before, that
  /// the program runs the code of a changed application, then names each
  /// point the change dropped, a message each (see
  /// kivo/vm/debugger/ChangeNotice.h). Nothing when no tool is connected.
  void announceChange(const std::vector<DroppedPoint>& dropped);
  /// Tells the connected tool that the changed application has no such
  /// program, so its debugger is about to close.
  void announceGone();
  /// Waits at most ms until everything posted for the tool before has been
  /// written to it (or its connection has ended); false when the time ran
  /// out. Returns at once when not set up. For a host that closes the
  /// debugger right after telling the tool why.
  bool flush(int ms);
  /// Blocks until the machine has aborted the current run (started by
  /// start()) with a runtime error; returns at once when it already has.
  /// The caller holds the context's global lock (Context::lock(), as it
  /// stands between cycles) when there is one; it is released while
  /// waiting, so that the programs of the unit run on, and held again on
  /// return.
  void waitEnd();

private:
  friend class DebuggerImpl;
  // The machine's reads are for its debugger only.
  static std::vector<unsigned char> readMemory(const VirtualMachine& machine, std::uint64_t address,
                                               std::uint64_t length);
  static std::vector<unsigned char> readMemoryByOffset(const VirtualMachine& machine, std::uint32_t offset,
                                                       std::uint64_t length);
  static std::string getCallStack(const VirtualMachine& machine);

  DebuggerImpl* impl_;
};

}  // namespace kivo::vm
