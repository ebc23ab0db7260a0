#pragma once

#include "RemoteAccess.h"
#include "ToolCommand.h"
#include "UnitCheck.h"
#include "VariableView.h"

#include <kivo/dbg/ConnectionLost.h>
#include <kivo/dbg/ReplyDecoder.h>
#include <kivo/vm/debugger/ByteSource.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kivo::dbg {

/// A blocking TCP connection to the debugger server with its own read
/// buffer. Reads wait at most the time-out, then throw ConnectionLost.
class Connection final : public vm::debugger::ByteSource {
public:
  /// Throws ConnectionLost when no address of the host takes it.
  Connection(const std::string& host, std::uint16_t port, int timeoutMs);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  /// A descriptor that becomes readable when the tool is asked to leave
  /// (its signal handler writes to it); every wait of every connection
  /// also watches it and throws Interrupted then. -1: none.
  static void watchInterrupt(int fd);
  static int interruptFd();
  void send(const std::vector<unsigned char>& bytes);
  /// True when a byte is buffered or arrives within ms (-1: no limit).
  bool waitReadable(int ms);
  std::size_t readSome(unsigned char* buf, std::size_t n) override;
  /// Ends the connection the orderly way: no more is sent, and what the
  /// server still sends is read and dropped until it closes or ms pass, so
  /// that the commands sent last are carried out and not reset with
  /// unread replies.
  void finish(int ms);

private:
  int fd_ = -1;
  int timeoutMs_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
};

/// The call stack as the server sends it (outermost first, "POU;LINE" a
/// line, LINE where the caller called) as a person reads it: innermost
/// first, "#0  POU at line N", the innermost frame's line being where the
/// program stopped (function, line), each outer one's where it called.
std::string backtrace(const std::string& stack, const std::string& function, int line);

/// A wait was cut short because the tool was asked to leave (SIGINT,
/// SIGTERM). A message may have been read in part, so replies can no longer
/// be told apart on this connection.
class Interrupted : public std::runtime_error {
public:
  Interrupted() : std::runtime_error("interrupted") {}
};

/// Runs tool commands over a connection and prints what the server sends:
/// events as they arrive ("stopped at Main:12", "message: ...",
/// "terminated", what an application change did), replies as text and hex
/// dumps. The points an application change dropped are no longer the
/// session's: info breakpoints leaves them out and leaving removes nothing
/// for them.
class ToolSession {
public:
  /// With a unit check, points it refuses never reach the server.
  ToolSession(Connection& connection, std::ostream& out, int replyTimeoutMs, const UnitCheck* unit = nullptr);

  /// Carries out one command. False when it failed (the reason is in
  /// error()); throws ConnectionLost when the connection cannot go on.
  bool run(const ToolCommand& command);
  /// Prints the messages that have arrived, without waiting; true when
  /// there was one. With a prompt set, the prompt line is cleared before
  /// them and written again after them.
  bool poll();
  /// Where print, display and info locals find the variables (from the
  /// unit image) and, when given, the controller's remote access for set
  /// and for reads while the program runs. Neither is owned.
  void setVariables(VariableView* view) { view_ = view; }
  void setRemoteAccess(RemoteAccess* remote) { remote_ = remote; }
  /// The prompt a person sees while the tool waits for a line ("" none).
  void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  /// Leaves the program as it was before this session: removes the
  /// breakpoints and tracepoints the session set and have not been removed
  /// since, and lets a program run on that stands at a stop or is about
  /// to stop after a step. With waitReplies false (after Interrupted) the
  /// commands go out without waiting for their replies. Returns what was
  /// done, for a person ("" when nothing).
  std::string leave(bool waitReplies = true);
  /// True while the program stands at a stop, as far as this session has
  /// heard.
  bool halted() const { return replies_.halted(); }
  /// Waits until the program stops, or has stopped since it was last
  /// resumed; false after the seconds have passed.
  bool waitStop(double seconds);
  const std::string& error() const { return error_; }

private:
  /// Sends the command and waits for its reply; true when it was one.
  vm::debugger::ServerMessage exchange(const ToolCommand& command);
  void remember(const vm::debugger::Command& command);
  /// After messages were read: counts the hits of this session's
  /// breakpoints and, at a new stop, prints the displays.
  void afterEvents();
  bool runVariables(const ToolCommand& command);
  /// The value's literal; throws std::invalid_argument or
  /// std::runtime_error with why it cannot be read.
  std::string valueOf(const std::string& path);
  /// The program this debugger port serves, "" while not known.
  std::string servedProgram();
  void printDisplays();
  /// Prints a notice of an application change with the session's own
  /// breakpoint numbers and forgets the points it dropped.
  void noticed(const vm::debugger::ChangeNotice& notice);

  struct Breakpoint {
    int number = 0;
    std::string function;
    std::int32_t line = 0;
    std::string condition;  // "" when unconditional
    unsigned hits = 0;
  };
  struct Shown {
    int number = 0;
    std::string path;
  };

  using Point = std::pair<std::string, std::int32_t>;
  Connection& connection_;
  std::ostream& out_;
  int replyTimeoutMs_;
  const UnitCheck* unit_;
  ReplyDecoder replies_;
  std::string error_;
  std::string prompt_;
  std::vector<Point> breakpoints_;  // set by this session, not removed since
  std::vector<Point> tracepoints_;
  VariableView* view_ = nullptr;
  RemoteAccess* remote_ = nullptr;
  std::vector<Breakpoint> breakInfo_;  // as breakpoints_, with number, condition and hits
  int nextBreak_ = 1;
  std::vector<Shown> displays_;
  int nextDisplay_ = 1;
  unsigned long stopsCounted_ = 0;
  bool stepped_ = false;        // the last resume was a step: its stop is no hit
  bool inDisplays_ = false;
  std::string served_;          // the program of this port, once seen
  bool stepping_ = false;     // a step went out and its stop has not come
  bool terminated_ = false;   // terminate went out: the program runs on without stops
};

}  // namespace kivo::dbg
