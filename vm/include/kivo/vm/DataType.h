#pragma once

#include <cstdint>
#include <utility>

namespace kivo::vm {

/// The data type of a declaration, one value per IEC 61131-3 keyword. Values
/// read from an image that match no enumerator are kept as they are and are
/// treated as scalars.
enum class DataType : std::uint32_t {
  BOOL = 1,
  SINT = 2,
  INT = 3,
  DINT = 4,
  LINT = 5,
  USINT = 6,
  UINT = 7,
  UDINT = 8,
  ULINT = 9,
  REAL = 10,
  LREAL = 11,
  STRING = 12,
  BYTE = 13,
  WORD = 14,
  DWORD = 15,
  LWORD = 16,
  WSTRING = 17,
  STRUCT = 18,  ///< has members
  ARRAY = 19,   ///< has one element declaration and dimensions
  UDT = 20,     ///< names a declaration of the unit's type map
  FB = 21,      ///< names a function block POU
  TYPEID = 22,
  ENUM = 23,  ///< carries enumerator names
  TIME = 24,
  DATE = 25,
  TIME_OF_DAY = 26,
  DATE_AND_TIME = 27,
};

/// One ARRAY dimension: lower and upper bound, both inclusive.
using Dimension = std::pair<std::int32_t, std::int32_t>;

}  // namespace kivo::vm
