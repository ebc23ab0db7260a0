#pragma once

#include <map>
#include <string>
#include <vector>

namespace kivo::vm {

class BreakPoint;
class Symbol;
class VMContext;

// Evaluates the condition "op1 op op2" of a breakpoint or tracepoint on the
// program thread. Operand 1 is a variable path; operand 2 a literal (first
// character a digit, "+" or "-") converted as operand 1's data type, or a
// second path. Symbols and converted literals are cached until clear(),
// which the context calls around every cycle. A condition that cannot be
// evaluated does not hold. Not thread-safe: one program thread only.
class ConditionEvaluator {
public:
  bool holds(const BreakPoint& point, VMContext& context);
  void clear();

private:
  const Symbol* lookup(const std::string& path, VMContext& context);

  std::map<std::string, const Symbol*> symbols_;                 // not owned
  std::map<std::string, std::vector<unsigned char>> literals_;  // "type#literal"
};

}  // namespace kivo::vm
