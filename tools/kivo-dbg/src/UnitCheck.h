#pragma once

#include <kivo/vm/debugger/Protocol.h>

#include <memory>
#include <string>

namespace kivo::vm {
class Unit;
}

namespace kivo::dbg {

/// What the tool knows of the application from its unit image, to refuse
/// a breakpoint or tracepoint that could never fire before the server
/// answers it ok: a POU the unit does not have, or a condition on a
/// variable path that does not name a variable of the unit. The server
/// takes any point as it always has; this check is the tool's alone.
class UnitCheck {
public:
  /// Reads the unit image. Throws std::runtime_error "FILE is not a Kivo
  /// unit image" (or why it cannot be read).
  explicit UnitCheck(const std::string& file);
  ~UnitCheck();
  UnitCheck(const UnitCheck&) = delete;
  UnitCheck& operator=(const UnitCheck&) = delete;

  /// Why the command must not go to the server; "" when it may.
  std::string refuse(const vm::debugger::Command& command) const;
  /// Why the variable path names no variable of the unit; "" when it does
  /// (or it leads where the image does not say, such as through a
  /// reference).
  std::string unknownPath(const std::string& path) const;

private:
  std::unique_ptr<vm::Unit> unit_;
};

}  // namespace kivo::dbg
