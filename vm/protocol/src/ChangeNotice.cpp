#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/Protocol.h>

#include <charconv>
#include <stdexcept>

namespace kivo::vm::debugger {

namespace {

constexpr const char* kChanged = "the program runs the new code";
constexpr const char* kGone = "the program is gone; its debugger closes";
constexpr const char* kBreakpoint = "breakpoint at ";
constexpr const char* kTracepoint = "tracepoint at ";
constexpr const char* kLine = " line ";
constexpr const char* kDropped = " dropped: ";

bool consume(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

}  // namespace

std::string changeNoticeText(const ChangeNotice& n) {
  std::string text = kChangeNoticePrefix;
  switch (n.kind) {
    case ChangeNotice::Changed:
      return text + kChanged;
    case ChangeNotice::ProgramGone:
      return text + kGone;
    case ChangeNotice::BreakpointDropped:
    case ChangeNotice::TracepointDropped:
      break;
  }
  if (n.function.empty() || n.function.find_first_of(std::string(" \0", 2)) != std::string::npos)
    throw std::invalid_argument("change notice: the POU name '" + n.function + "' cannot be sent");
  if (n.reason.find('\0') != std::string::npos)
    throw std::invalid_argument("change notice: the reason holds a 0 byte");
  text += n.kind == ChangeNotice::BreakpointDropped ? kBreakpoint : kTracepoint;
  return text + n.function + kLine + std::to_string(n.line) + kDropped + n.reason;
}

std::vector<unsigned char> encodeChangeNotice(const ChangeNotice& notice) {
  return encodeMessage(changeNoticeText(notice));
}

std::optional<ChangeNotice> parseChangeNotice(const std::string& message) {
  std::string_view text(message);
  if (!consume(text, kChangeNoticePrefix)) return std::nullopt;
  ChangeNotice n;
  if (text == kChanged) return n;
  if (text == kGone) {
    n.kind = ChangeNotice::ProgramGone;
    return n;
  }
  if (consume(text, kBreakpoint))
    n.kind = ChangeNotice::BreakpointDropped;
  else if (consume(text, kTracepoint))
    n.kind = ChangeNotice::TracepointDropped;
  else
    return std::nullopt;
  const std::size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  n.function = std::string(text.substr(0, space));
  text.remove_prefix(space);
  if (!consume(text, kLine)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n.line);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!consume(text, kDropped)) return std::nullopt;
  n.reason = std::string(text);
  return n;
}

}  // namespace kivo::vm::debugger
