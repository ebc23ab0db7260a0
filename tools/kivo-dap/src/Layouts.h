#pragma once

// The layout of a variable's bytes as the unit image declares it, for the
// values the adapter shows: structures, arrays, named types and function
// block instances down to their elementary members.

#include <kivo/vm/Access.h>
#include <kivo/vm/ValueLayout.h>

#include <cstddef>
#include <string>

namespace kivo::vm {
class Unit;
struct Parameter;
}  // namespace kivo::vm

namespace kivo::dap {

/// The most array elements a layout lists; the rest of a larger array is
/// left out of the view (the literal then shows the elements listed).
inline constexpr std::size_t kMaxElements = 1000;

/// The type as declared: INT, STRING[80], ARRAY[0..3] OF INT, Point.
std::string typeText(const vm::Parameter& p);

/// Builds layouts from the declarations of one unit, which must outlive it.
class Layouts {
public:
  explicit Layouts(const vm::Unit& unit) : unit_(unit) {}

  /// The layout of a value declared by p whose bytes start at offset in
  /// the whole value read, named name. A member that the image places
  /// outside its parent's bytes is left out; nesting stops at 64 levels.
  vm::ValueLayout of(const vm::Parameter& p, std::size_t offset, std::string name, unsigned depth = 0) const;

  /// The accesses of a function block's instance members.
  static bool isMember(vm::Access a) {
    return a == vm::Access::Input || a == vm::Access::Output || a == vm::Access::InOut || a == vm::Access::Local;
  }

private:
  const vm::Unit& unit_;
};

}  // namespace kivo::dap
