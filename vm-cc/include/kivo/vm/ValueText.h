#pragma once

#include <kivo/vm/CcApi.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::vm {

/// The text of a variable's value as an IEC 61131-3 literal, and the value
/// of such a text, by data type code (1 BOOL to 27 DATE_AND_TIME, the codes
/// of the variable model and of the remote-access client) and size in
/// bytes, with the byte layouts compiled code uses:
///   BOOL              TRUE, FALSE (also 1, 0, BOOL#...)
///   integers, ENUM    decimal; bit strings BYTE to LWORD decimal too. Read
///                     also as 16#FF, 8#17, 2#1010_1010, with a typed prefix
///                     of the type itself (INT#-5, WORD#16#FF)
///   REAL, LREAL       the runtime's own number text (Context::formatFloat,
///                     Context::parseFloat), as programs print and read it;
///                     also REAL#..., LREAL#... and exponent notation
///   STRING            'text' with $', $$, $L, $N, $P, $R, $T and $hh
///   WSTRING           "text" with $", $$, ... and $hhhh for what is not
///                     printable ASCII; UTF-8 inside the quotes is read too
///   TIME              T#1d2h3m4s5ms6us, T#-5s, T#0s (also TIME#, fractions
///                     as in T#1.5s, ns in whole microseconds, and without a
///                     prefix a bare count of microseconds)
///   DATE              D#2024-02-29 (also DATE#)
///   TIME_OF_DAY       TOD#12:00:00.5 (also TIME_OF_DAY#)
///   DATE_AND_TIME     DT#2024-01-01-12:00:00 (also DATE_AND_TIME#)
/// Prefixes, units and TRUE/FALSE are read in any case; the prefixes of
/// TIME, DATE, TIME_OF_DAY and DATE_AND_TIME may be left out. Values whose
/// size does not fit their type, bytes that are no value of the type (a
/// month 13), and whole structures, arrays and function blocks print as
/// their bytes in hexadecimal, lowest address first (16#0AFF), and cannot
/// be parsed. The members keep no state and may run on any thread.
class KIVO_VM_CC_API ValueText {
public:
  /// "BOOL", "INT", ... for the codes 1 to 27; the decimal number otherwise.
  static std::string typeName(int dataType);

  /// Whether values of the type and size have a literal form; without one
  /// format gives the hexadecimal bytes and parse throws.
  static bool hasLiteral(int dataType, std::size_t size);

  /// The literal of the size bytes of a value of the type. Never fails.
  static std::string format(int dataType, unsigned char const* bytes, std::size_t size);
  static std::string format(int dataType, std::span<unsigned char const> bytes);

  /// The size bytes of the value that text gives for the type (the unused
  /// end of a STRING or WSTRING zero). Throws std::invalid_argument naming
  /// the text and the type when the text is not a value of the type, the
  /// value does not fit the type or size, or the type has no literal.
  static std::vector<unsigned char> parse(int dataType, std::size_t size, std::string_view text);
  /// The same into out, which holds size bytes; out is unchanged on failure.
  static void parse(int dataType, std::string_view text, unsigned char* out, std::size_t size);
};

}  // namespace kivo::vm
