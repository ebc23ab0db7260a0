#pragma once

// What an application change did to a debugger's program, as the server
// tells the connected tool. The notices travel as ordinary messages (102)
// whose text begins with kChangeNoticePrefix, one message each, so a tool
// that does not know them shows them as any other message and goes on:
//
//   application changed: the program runs the new code
//   application changed: breakpoint at POU line N dropped: REASON
//   application changed: tracepoint at POU line N dropped: REASON
//   application changed: the program is gone; its debugger closes
//
// After a change the server sends the first line, then one line for each
// breakpoint and tracepoint it dropped; the debugger of a program the new
// application no longer has sends the last line instead and closes. The
// programs run the new code from the cycle after the switch, so a stop of
// the new code at a point that stays may come before the notices; a point
// named dropped no longer stops anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::vm::debugger {

inline constexpr const char* kChangeNoticePrefix = "application changed: ";

struct ChangeNotice {
  enum Kind { Changed, BreakpointDropped, TracepointDropped, ProgramGone } kind = Changed;
  std::string function;  // the dropped point's POU, as the tool named it
  std::int32_t line = 0;
  std::string reason;    // why it was dropped

  friend bool operator==(const ChangeNotice&, const ChangeNotice&) = default;
};

/// The notice's text. Throws std::invalid_argument for a dropped point whose
/// POU is empty or holds a space or a 0 byte, or whose reason holds a 0 byte
/// (the text could not be read back).
std::string changeNoticeText(const ChangeNotice& notice);
/// The complete message (102) of the notice.
std::vector<unsigned char> encodeChangeNotice(const ChangeNotice& notice);
/// The notice a message's text carries; nullopt for any other message.
std::optional<ChangeNotice> parseChangeNotice(const std::string& text);

}  // namespace kivo::vm::debugger
