#pragma once

#include <kivo/vm/CcApi.h>
#include <kivo/vm/ValueLayout.h>

#include <string>
#include <string_view>

namespace kivo::vm {

class Symbol;

/// The text of a whole variable as an IEC 61131-3 literal, structures and
/// arrays included, and the bytes of such a text: a structure as
/// (speed := 1.5, running := TRUE), an array as [1, 2, 3], nested as the
/// layout nests; elementary values as ValueText prints and reads them, and
/// enumeration values by name where the layout knows the names. Reading
/// takes members by name in any order and any case, and for arrays a
/// repeat count as in [3(0), 1]; what a text leaves out keeps its value.
/// The members keep no state and may run on any thread.
class KIVO_VM_CC_API ValueLiteral {
public:
  /// The literal of the value whose bytes start at bytes (layout.size of
  /// them). Never fails.
  static std::string format(ValueLayout const& layout, unsigned char const* bytes);

  /// Writes what text gives into the layout.size bytes at value, which
  /// hold the current value. Throws std::invalid_argument saying what is
  /// wrong and where when the text does not fit the layout; value is then
  /// unchanged.
  static void parse(ValueLayout const& layout, std::string_view text, unsigned char* value);

  /// The layout of a symbol and everything below it, as the symbol manager
  /// holds them (offsets within the symbol's memory section).
  static ValueLayout layoutOf(Symbol const& symbol);
};

}  // namespace kivo::vm
