#pragma once

#include <kivo/vm/Api.h>

#include <string>

namespace kivo::vm {

/// A line of a POU at which the running program stops, optionally only when
/// the condition "op1 op op2" holds (op1 a variable path, op2 a path or a
/// literal; either one empty makes the point unconditional). A plain value,
/// copied into the DebuggerContext that tests it.
class KIVO_VM_API BreakPoint {
public:
  /// Condition operators as the debugger protocol numbers them.
  static constexpr int kEqual = 0;
  static constexpr int kNotEqual = 1;
  static constexpr int kGreater = 2;
  static constexpr int kLess = 3;
  static constexpr int kGreaterEqual = 4;
  static constexpr int kLessEqual = 5;

  /// Keeps of function only the text before its first "." (the POU of
  /// "Main.sub" is "Main").
  BreakPoint(const std::string& function, int line, const std::string& op1, int op,
             const std::string& op2);
  BreakPoint(const BreakPoint& other);
  BreakPoint& operator=(const BreakPoint& other);
  virtual ~BreakPoint();

  const std::string& funcName() const { return funcName_; }
  int line() const { return line_; }
  const std::string& op1() const { return op1_; }
  int op() const { return op_; }
  const std::string& op2() const { return op2_; }
  /// True when either operand is empty: the point needs no evaluation.
  bool unconditional() const { return op1_.empty() || op2_.empty(); }

  /// The text of name before its first ".".
  static std::string pouOf(const std::string& name);

private:
  std::string funcName_;
  int line_;
  std::string op1_;
  int op_;
  std::string op2_;
};

}  // namespace kivo::vm
