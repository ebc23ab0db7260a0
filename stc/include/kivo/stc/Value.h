#pragma once

/// A constant value computed by the front end: literals, folded constant
/// expressions, initial values of declarations. Aggregates are trees; an
/// array keeps runs (element, repeat count) so that `1000(0)` costs one entry.

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::stc {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

struct Value {
  enum class Kind {
    None,         ///< no value: the type's default applies
    Bool,
    Integer,      ///< also enumeration values
    Real,
    String,       ///< bytes of a STRING
    WString,      ///< UTF-16 code units of a WSTRING
    Time,         ///< microseconds
    Date,         ///< days since 1970-01-01
    TimeOfDay,    ///< microseconds since midnight
    DateAndTime,  ///< microseconds since 1970-01-01 00:00:00
    Array,        ///< elements[i] repeated repeats[i] times, in row-major order; the rest default
    Struct,       ///< elements[i] for member i (structures and function-block inputs); None = default
  };

  Kind kind = Kind::None;
  Int128 integer = 0;  ///< Bool (0/1), Integer, Time, Date, TimeOfDay, DateAndTime
  double real = 0;
  std::string text;
  std::u16string wtext;
  std::vector<Value> elements;
  std::vector<std::uint64_t> repeats;

  bool isNone() const { return kind == Kind::None; }
  static Value boolean(bool b) { Value v; v.kind = Kind::Bool; v.integer = b ? 1 : 0; return v; }
  static Value integral(Int128 i) { Value v; v.kind = Kind::Integer; v.integer = i; return v; }
  static Value floating(double d) { Value v; v.kind = Kind::Real; v.real = d; return v; }
  static Value ofKind(Kind k, Int128 i) { Value v; v.kind = k; v.integer = i; return v; }
  /// The value as 64-bit integer (truncated), for Bool, Integer and the time kinds.
  std::int64_t asInt() const { return static_cast<std::int64_t>(integer); }
};

}  // namespace kivo::stc
