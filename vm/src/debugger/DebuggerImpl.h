#pragma once

#include <kivo/vm/Debugger.h>

#include <kivo/vm/debugger/ByteSource.h>
#include <kivo/vm/debugger/DebugTarget.h>

#include <Pt/Connectable.h>
#include <Pt/Net/AcceptBackoff.h>
#include <Pt/Net/TcpServer.h>
#include <Pt/Net/TcpSocket.h>
#include <Pt/System/Condition.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Mutex.h>
#include <Pt/System/Thread.h>
#include <Pt/System/Timer.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace kivo::vm {

class BreakPoint;
class DebuggerContext;

/// The state of a Debugger and its slots. Fields are grouped by the thread
/// that owns them; shared ones name their lock.
class DebuggerImpl final : public Pt::Connectable, public debugger::DebugTarget {
public:
  explicit DebuggerImpl(VirtualMachine& machine);
  ~DebuggerImpl() override;

  // Hosting thread.
  void setup(const std::string& host, std::uint64_t port);
  void start(ProgramInfo& program);
  void executeProgram();
  void release();
  void stop();
  void close();
  void waitEnd();
  void announceChange(const std::vector<Debugger::DroppedPoint>& dropped);
  void announceGone();
  bool flush(int ms);
  std::uint16_t port() const { return port_.load(std::memory_order_acquire); }
  void setCommandTimeout(int ms);

private:
  /// The tool's connection as a byte source: what the last asynchronous
  /// read brought first, then blocking reads of the socket.
  class SocketSource final : public debugger::ByteSource {
  public:
    void reset(Pt::Net::TcpSocket* socket) {
      socket_ = socket;
      pos_ = len_ = 0;
    }
    char* asyncBuffer() { return buffer_; }
    static constexpr std::size_t capacity() { return sizeof buffer_; }
    void filled(std::size_t n) {
      pos_ = 0;
      len_ = n;
    }
    bool hasBuffered() const { return pos_ < len_; }
    std::size_t readSome(unsigned char* buf, std::size_t n) override;

  private:
    Pt::Net::TcpSocket* socket_ = nullptr;
    char buffer_[4096];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
  };

  // Debugger thread.
  void run();
  void onClientConnected(Pt::Net::TcpServer& server);
  /// Tells a tool that came while another is served so, and lets it go:
  /// what it sends is read and dropped until it closes or its short linger
  /// is over, so that closing does not reset the message away.
  void turnAway(std::unique_ptr<Pt::Net::TcpSocket> socket);
  void onVisitorInput(Pt::System::IODevice& device);
  void onVisitorTimer();
  void onRetryAccept();
  void onFirstCommandDue();
  void onInput(Pt::System::IODevice& device);
  void onSendEvent(const Debugger::SendEvent& event);
  /// Carries out the next buffered command; reads on when none is left.
  void processInput();
  void startRead();
  /// Ends the tool's connection and accepts the next tool.
  void dropClient();
  void writeAll(const unsigned char* data, std::size_t n);
  /// Everything posted before the flush of this ticket has been handled.
  void flushed(std::uint64_t ticket);

  // Program thread (slots); they only post.
  void onBreakPoint(BreakPoint breakpoint);
  void onLineUpdate(int line, std::string function);
  void onTerminate();
  void onMessage(std::string text);
  /// Posts to the connected tool; dropped when none is connected.
  void post(std::vector<unsigned char> bytes, std::uint64_t zeroFill = 0);
  void rearm();
  /// A mode change of the tool, unless the program has been released.
  void resume(void (DebuggerContext::*mode)());

  // DebugTarget, on the debugger thread.
  void clearBreakpoints() override;
  void setBreakpoint(std::int32_t line, const std::string& function, const std::string& op1, std::int32_t op,
                     const std::string& op2) override;
  void removeBreakpoint(std::int32_t line, const std::string& function) override;
  void clearTracepoints() override;
  void setTracepoint(std::int32_t line, const std::string& function, const std::string& op1, std::int32_t op,
                     const std::string& op2, const std::string& message, std::int32_t cycle) override;
  void removeTracepoint(std::int32_t line, const std::string& function) override;
  void stepOver() override;
  void stepInto() override;
  void continueExecution() override;
  void terminate() override;
  std::string callStack() override;
  std::vector<unsigned char> readMemory(std::uint64_t address, std::uint32_t length) override;
  std::vector<unsigned char> readMemoryByOffset(std::uint32_t offset, std::uint32_t length) override;

  VirtualMachine& machine_;
  DebuggerContext& context_;
  ProgramInfo* program_ = nullptr;  // hosting thread

  std::string host_;                        // hosting thread
  std::uint64_t portSetting_ = 0;           // hosting thread
  std::atomic<std::uint16_t> port_{0};      // the bound port while set up
  std::atomic<bool> setUp_{false};          // written under clientMutex_
  Pt::System::MainLoop loop_;
  Pt::Net::TcpServer server_;               // debugger thread while set up
  std::unique_ptr<Pt::System::AttachedThread> thread_;  // hosting thread

  // The tool's connection: created, replaced and deleted on the debugger
  // thread under clientMutex_, which close() takes to shut it down.
  Pt::System::Mutex clientMutex_;
  std::unique_ptr<Pt::Net::TcpSocket> client_;
  SocketSource source_;                     // debugger thread
  std::uint64_t connections_ = 0;           // debugger thread: connections accepted
  int commandTimeoutSetting_ = Debugger::kDefaultCommandTimeoutMs;  // hosting thread
  int commandTimeoutMs_ = Debugger::kDefaultCommandTimeoutMs;  // set by setup before the thread starts
  bool commanded_ = false;                  // debugger thread: the tool sent a whole command
  Pt::System::Timer firstCommandTimer_;     // debugger thread while set up
  Pt::Net::AcceptBackoff backoff_;          // debugger thread
  Pt::System::Timer retryTimer_;            // debugger thread while set up: accepts after a failure

  // Tools turned away, lingering until they close: debugger thread.
  struct Visitor {
    std::unique_ptr<Pt::Net::TcpSocket> socket;
    std::int64_t untilUs = 0;
    char sink[256];
  };
  std::list<Visitor> visitors_;
  Pt::System::Timer visitorTimer_;          // debugger thread while set up
  // The connection messages are made for: 0 while no tool is connected.
  std::atomic<std::uint64_t> current_{0};

  // Set by release(), cleared by start() and setup(); modeMutex_ also
  // orders the tool's mode changes after it.
  Pt::System::Mutex modeMutex_;
  bool released_ KIVO_GUARDED_BY(modeMutex_) = false;

  // The context's global lock as the program thread last saw it between
  // cycles (execute sets it), for waitEnd to give up.
  std::atomic<Pt::System::Mutex*> heldLock_{nullptr};

  // Flushes: tickets handed out by the hosting thread, the highest the
  // debugger thread has reached.
  std::uint64_t flushTickets_ = 0;          // hosting thread
  Pt::System::Mutex flushMutex_;
  Pt::System::Condition flushCondition_;
  std::uint64_t flushedTicket_ KIVO_GUARDED_BY(flushMutex_) = 0;

  // The end of the current run.
  Pt::System::Mutex endMutex_;
  Pt::System::Condition endCondition_;
  bool ended_ KIVO_GUARDED_BY(endMutex_) = false;
};

}  // namespace kivo::vm
