#include <kivo/dbg/ReplyDecoder.h>

#include <kivo/dbg/ConnectionLost.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace kivo::dbg {

namespace {

using vm::debugger::MessageCode;

// Texts of the server (messages, call stacks) are not bounded by the format.
constexpr std::size_t kMaxServerText = 16u * 1024 * 1024;

// How the server's message to a tool turned away begins.
constexpr const char* kBusyPrefix = "another tool is connected";

}  // namespace

void ReplyDecoder::readOne(const vm::debugger::DataExpectation& expect) {
  std::optional<vm::debugger::ServerMessage> m;
  try {
    m = vm::debugger::decodeServerMessage(in_, expect, kMaxServerText);
  } catch (const vm::debugger::ProtocolError& e) {
    throw ConnectionLost(e.what());
  }
  if (!m) throw ConnectionLost("the server closed the connection");
  switch (m->code) {
    case MessageCode::Stopped:
      stopSeen_ = true;
      halted_ = true;
      haltedIn_ = m->text;
      haltedLine_ = m->line;
      ++stops_;
      out_ << "stopped at " << m->text << ':' << m->line << std::endl;
      break;
    case MessageCode::Message:
      // The server's word to a tool that came while another is served.
      if (m->text.rfind(kBusyPrefix, 0) == 0) throw ConnectionLost(m->text);
      if (const auto notice = vm::debugger::parseChangeNotice(m->text)) {
        if (onNotice_)
          onNotice_(*notice);
        else
          out_ << noticeText(*notice) << std::endl;
        break;
      }
      out_ << "message: " << m->text << std::endl;
      break;
    case MessageCode::Terminated:
      halted_ = false;
      out_ << "terminated" << std::endl;
      break;
    case MessageCode::Ok:
    case MessageCode::Data:
      if (hasReply_) throw ConnectionLost("the server sent a reply that nothing asked for");
      hasReply_ = true;
      reply_ = std::move(*m);
      break;
  }
}

std::string ReplyDecoder::noticeText(const vm::debugger::ChangeNotice& n, int number) {
  using vm::debugger::ChangeNotice;
  switch (n.kind) {
    case ChangeNotice::Changed:
      return "the application was changed: the program runs the new code";
    case ChangeNotice::ProgramGone:
      return "the application was changed: it has no such program any more; the debugger closes";
    case ChangeNotice::BreakpointDropped:
    case ChangeNotice::TracepointDropped:
      break;
  }
  std::string text = "the application was changed; ";
  text += n.kind == ChangeNotice::BreakpointDropped ? "breakpoint " : "tracepoint ";
  if (number != 0) text += std::to_string(number) + ' ';
  return text + "at " + n.function + " line " + std::to_string(n.line) + " dropped: " + n.reason;
}

vm::debugger::ServerMessage ReplyDecoder::takeReply() {
  hasReply_ = false;
  return std::move(reply_);
}

}  // namespace kivo::dbg
