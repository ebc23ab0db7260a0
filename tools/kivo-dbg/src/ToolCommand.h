#pragma once

#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/Protocol.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::dbg {

/// One line of the tool's command language, parsed.
struct ToolCommand {
  enum Kind {
    Wire,
    WaitStop,
    Help,
    Quit,
    Empty,
    Print,            ///< print PATH
    Set,              ///< set PATH = VALUE
    InfoLocals,       ///< the variables of the POU the program stands in
    InfoBreakpoints,  ///< the breakpoints this session set
    Display,          ///< display PATH: printed at every stop; without a path, the list
    Undisplay,        ///< undisplay N
  } kind = Empty;
  /// For Wire: what goes to the server and what reply it gets.
  vm::debugger::Command command;
  vm::debugger::DataExpectation expect;
  bool expectsOk = false;
  /// For Wire reads: the address shown in the hex dump's first column.
  std::uint64_t dumpBase = 0;
  /// Said after the server's ok (a default the command took).
  std::string note;
  /// For WaitStop.
  double seconds = 0;
  /// For Print, Set and Display: the variable path; for Set the value's
  /// literal as written.
  std::string path;
  std::string value;
  /// For Undisplay.
  int number = 0;
};

/// The interval of a tracepoint given without every, in ms.
inline constexpr std::int32_t kDefaultTraceMs = 1000;

/// The longest memory read the tool asks for.
inline constexpr std::uint32_t kMaxToolRead = 16u * 1024 * 1024;

/// Splits a line into words; "..." quotes a word with blanks, inside which
/// \" and \\ stand for " and \.
std::vector<std::string> splitWords(const std::string& line);

/// Parses one line. Throws std::invalid_argument with a message for a
/// person when the line is not a command.
ToolCommand parseToolCommand(const std::string& line);

/// The command summary printed by `help`.
const char* helpText();

/// Sixteen bytes a line: the address, the bytes in hex and as text.
std::string hexDump(std::uint64_t base, const std::vector<unsigned char>& bytes);

}  // namespace kivo::dbg
