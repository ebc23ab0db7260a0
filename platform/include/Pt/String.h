#pragma once

#include <Pt/Api.h>

#include <string>
#include <string_view>

namespace Pt {

/// A 32-bit character: one Unicode code point.
using Char = char32_t;
/// Text of 32-bit characters.
using String = std::basic_string<Char>;

/// The 8-bit form of text: characters below 256 as that byte, every other
/// character as '?'.
KIVO_PT_API std::string narrow(const String& text);
/// The 32-bit form of 8-bit text, each byte taken as the character of that code.
KIVO_PT_API String widen(std::string_view bytes);

}  // namespace Pt
