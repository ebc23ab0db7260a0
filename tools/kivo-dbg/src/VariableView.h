#pragma once

#include <kivo/vm/ValueLayout.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::vm {
class ProgramInfo;
class SymbolManager;
class Unit;
}  // namespace kivo::vm

namespace kivo::dbg {

/// Where a variable's bytes lie for the debugger server's memory reads, as
/// the unit image lays them out: a global at its linear address, a
/// program's variable in the program's frame (its bytes, or the 8-byte
/// pointer to them in the program's static block). A variable path below a
/// top-level variable is read with the whole top-level variable and cut out
/// of it.
struct VariablePlace {
  enum Kind {
    Linear,  ///< ReadMemoryByOffset(offset, length)
    ByRef,   ///< ReadMemoryByRef(offset, length): the frame holds a pointer
  } kind = Linear;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  /// The program whose frame holds it; "" for a global.
  std::string program;
  /// The path as the unit names it ("Main.motor.speed", ".gTotal").
  std::string path;
  /// Where the value lies in the bytes read, and its parts.
  std::uint32_t at = 0;
  vm::ValueLayout layout;
};

/// One variable of a POU for `info locals`: its place, or why it has none.
struct LocalVariable {
  std::string name;
  std::string type;
  bool reachable = false;
  VariablePlace place;
  std::string why;  // when not reachable
};

/// The variables of a unit image by path, for the tool's print, set,
/// display and info locals. Programs are laid out as the runtime lays them
/// out (without their native image), so member offsets are the runtime's.
class VariableView {
public:
  /// The unit must outlive the view.
  explicit VariableView(vm::Unit& unit);
  ~VariableView();
  VariableView(const VariableView&) = delete;
  VariableView& operator=(const VariableView&) = delete;

  /// The place of a variable path. Throws std::invalid_argument saying why
  /// when the path names nothing that memory reads reach.
  VariablePlace locate(const std::string& path);
  /// The variables of a POU in declaration order; for a program each with
  /// its place, for any other POU each marked not reachable (the debugger
  /// does not know where an instance or a call keeps them).
  std::vector<LocalVariable> locals(const std::string& pou);
  /// The names of the unit's programs.
  std::vector<std::string> programs() const;

  /// The literal of the value at place.at in bytes (place.length of them).
  static std::string format(const VariablePlace& place, const std::vector<unsigned char>& bytes);

private:
  vm::Unit& unit_;
  std::vector<vm::ProgramInfo*> instances_;  // owned, unbound
  std::unique_ptr<vm::SymbolManager> symbols_;
};

}  // namespace kivo::dbg
