#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/BreakPoint.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

class DebuggerContext;
class Symbol;

/// A breakpoint that does not stop: when its line is reached, its minimum
/// interval has passed and its condition holds, it yields one line of text
/// from its message template, in which every "$name" placeholder (name up
/// to the next blank, tab or line break) is replaced by the current value
/// of that variable. Copies share the resolved symbols, which belong to the
/// symbol manager and stay valid while it stays attached. init and
/// getMessage run under the DebuggerContext's lock.
class KIVO_VM_API TracePoint : public BreakPoint {
public:
  /// cycle is the minimum interval in milliseconds; 0 means no limit.
  TracePoint(const std::string& function, int line, const std::string& op1, int op,
             const std::string& op2, const std::string& message, int cycle);
  TracePoint(const TracePoint& other);
  TracePoint& operator=(const TracePoint& other);
  ~TracePoint() override;

  const std::string& message() const { return message_; }
  int cycle() const { return cycle_; }

  /// Prepares the template and resolves the placeholder names through the
  /// context's findSymbol. A name that does not resolve keeps its place and
  /// prints as empty text.
  void init(DebuggerContext& context);
  /// The rate limit on the platform tick clock: true when the tracepoint may
  /// fire now, and then the interval starts again.
  bool update();
  /// The same with the time given in milliseconds of the tick clock.
  bool update(std::int64_t nowMs);
  /// The text for the current values; the message as sent when it names no
  /// variable that resolved.
  std::string getMessage(DebuggerContext& context) const;

  /// The prepared template: placeholder k written as "$k".
  const std::string& preparedTemplate() const { return prepared_; }

  /// value in decimal digits.
  static std::string toString(std::uint64_t value);
  /// The value text of one variable (C locale; integers in decimal, BOOL as
  /// 1 or 0, REAL and LREAL with 6 significant digits); empty for a null
  /// symbol, a failed read or a type without a text form.
  static std::string readSymbolValue(const Symbol* symbol, DebuggerContext& context);

private:
  std::string message_;
  int cycle_;
  std::int64_t lastTime_ = 0;
  bool fired_ = false;  // the first reach fires whatever the clock's origin
  // One entry per placeholder, null where the name did not resolve.
  std::vector<const Symbol*> symbols_;
  std::string prepared_;
};

}  // namespace kivo::vm
