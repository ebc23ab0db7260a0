#pragma once

#include <kivo/vm/debugger/Protocol.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace kivo::vm {
class Unit;
}

namespace kivo::dbg {

/// What the tool knows of the application from its unit image, to refuse
/// a breakpoint or tracepoint that could never fire before the server
/// answers it ok: a POU the unit does not have, or a condition on a
/// variable path that does not name a variable of the unit, or, when the
/// compiler's manifest NAME.app.json lies beside NAME.kvu, on a line of a
/// POU that holds no statement. The server
/// takes any point as it always has; this check is the tool's alone.
class UnitCheck {
public:
  /// Reads the unit image and the manifest beside it, if there is one.
  /// Throws std::runtime_error "FILE is not a Kivo unit image" (or why it
  /// or the manifest cannot be read).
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

  /// The unit read from the image.
  vm::Unit& unit() { return *unit_; }

  /// True when a manifest's source map was read.
  bool hasSourceMap() const { return !statementLines_.empty(); }

private:
  std::unique_ptr<vm::Unit> unit_;
  std::map<std::string, std::set<int>> statementLines_;  // by POU, from the source map
};

}  // namespace kivo::dbg
