#pragma once

#include <kivo/stc/Value.h>

namespace kivo::stc {
struct Type;
namespace layout {

class Layout;

/// Writes initial values in the binary forms the runtime reads: integers
/// little-endian in their width, REAL and LREAL as IEEE floats, TIME in
/// microseconds, DATE, TIME_OF_DAY and DATE_AND_TIME packed, strings
/// terminated, aggregates member by member. A value of kind None stands for
/// the default: the type's declared initial value, else its members' or
/// elements' defaults, else zero.
class InitialValues {
public:
  explicit InitialValues(const Layout& layout) : layout_(layout) {}

  /// to must have room for the type's size; bytes not written stay as they are.
  void write(const Type* type, const Value& value, unsigned char* to) const;

private:
  void writeDefault(const Type* type, unsigned char* to) const;

  const Layout& layout_;
};

}  // namespace layout
}  // namespace kivo::stc
