#pragma once

// The parts of the adapter's requests that translate between the editor's
// words and the debugger protocol's: breakpoint conditions, logpoint
// messages, the call stack's text.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dap {

/// A request argument the runtime cannot take; the text is for a person.
class RequestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// A condition as the runtime tests it: a variable path, an operator (the
/// protocol's Operator code) and a literal number or a second path.
struct Condition {
  std::string op1;
  std::int32_t op = 0;
  std::string op2;
};

/// Reads "PATH OP OPERAND" with OP one of = == <> != > < >= <= (blanks
/// around OP optional). Throws RequestError for anything else: several
/// comparisons, AND/OR/NOT, arithmetic, parentheses, a literal first.
Condition parseCondition(std::string_view text);

/// The tracepoint template of a logpoint message: each {PATH} becomes
/// $PATH, which the runtime replaces by the variable's value. Throws
/// RequestError for an unclosed or empty brace, a "$" (the runtime would
/// take it as a placeholder) and a placeholder that a character other than
/// a blank or the end follows (the runtime ends a name only there).
std::string logTemplate(std::string_view message);

/// One frame of a stopped program, innermost first.
struct Frame {
  std::string pou;
  std::int32_t line = 0;  // 0 when unknown
};

/// The frames of the runtime's call stack text (outermost first, one
/// "POU;LINE" a line, LINE where that POU was called from), with the
/// innermost frame at the stop's function and line.
std::vector<Frame> framesOf(std::string_view stack, const std::string& function, std::int32_t line);

}  // namespace kivo::dap
