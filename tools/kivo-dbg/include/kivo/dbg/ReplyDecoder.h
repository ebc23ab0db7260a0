#pragma once

#include <kivo/vm/debugger/ByteSource.h>
#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/CommandDecoder.h>

#include <functional>
#include <ostream>
#include <string>

namespace kivo::dbg {

/// Reads the messages of the debugger server from a byte source and sorts
/// them: events ("stopped at Main:12", "message: ...", "terminated") are
/// printed as they arrive, the reply to a command (OK or data) is kept for
/// the caller. The notices of an application change go to the notice
/// handler, which prints them; without one they are printed as they come
/// ("the application was changed; breakpoint at Main line 14 dropped:
/// ..."). A message that another tool is connected ends the session
/// at once (ConnectionLost): the server closes such a connection. It neither waits nor keeps time: the caller reads only when
/// a message has begun to arrive. Not thread-safe; the source and the
/// stream must outlive it.
class ReplyDecoder {
public:
  ReplyDecoder(vm::debugger::ByteSource& in, std::ostream& out) : in_(in), out_(out) {}

  /// Reads one message; a data message is read as expect says. Throws
  /// ConnectionLost when the stream breaks the format or ends, or when a
  /// reply arrives while one is still kept; what the source throws passes
  /// through.
  void readOne(const vm::debugger::DataExpectation& expect);

  bool hasReply() const { return hasReply_; }
  /// The kept reply, which is no longer kept afterwards. Only when hasReply().
  vm::debugger::ServerMessage takeReply();
  /// Forgets a kept reply.
  void dropReply() { hasReply_ = false; }

  /// True once a stopped event has been read since the last clearStop().
  bool stopSeen() const { return stopSeen_; }
  void clearStop() { stopSeen_ = false; }

  /// True from a stopped event until the tool resumes the program
  /// (resumed()) or it terminates: the program stands at a stop.
  bool halted() const { return halted_; }
  void resumed() { halted_ = false; }
  /// Where the program stands while halted(): its POU and line.
  const std::string& haltedIn() const { return haltedIn_; }
  int haltedLine() const { return haltedLine_; }
  /// How many stopped events have been read in all.
  unsigned long stops() const { return stops_; }

  using NoticeHandler = std::function<void(const vm::debugger::ChangeNotice&)>;
  /// Takes the change notices from now on, as they are read.
  void onNotice(NoticeHandler handler) { onNotice_ = std::move(handler); }
  /// A notice as kivo-dbg prints it; number, when not 0, is the tool's
  /// own number of the dropped breakpoint.
  static std::string noticeText(const vm::debugger::ChangeNotice& notice, int number = 0);

private:
  vm::debugger::ByteSource& in_;
  std::ostream& out_;
  bool stopSeen_ = false;
  bool halted_ = false;
  std::string haltedIn_;
  int haltedLine_ = 0;
  unsigned long stops_ = 0;
  NoticeHandler onNotice_;
  bool hasReply_ = false;
  vm::debugger::ServerMessage reply_;
};

}  // namespace kivo::dbg
