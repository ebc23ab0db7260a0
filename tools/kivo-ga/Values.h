#pragma once

#include <kivo/ga/client/KivoGaClient.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Text forms of variable values by data type, for people and scripts:
//   BOOL            TRUE, FALSE (also 1, 0, any case)
//   integers, ENUM  decimal; bit strings also 16#, 8#, 2# (with _ between digits)
//   REAL, LREAL     decimal or exponent notation; the shortest text that reads back
//   STRING          the text itself; WSTRING as UTF-8
//   TIME            T#1h2m3s4ms5us (also a bare count of microseconds)
//   DATE            D#2024-03-15
//   TIME_OF_DAY     TOD#13:45:30.250
//   DATE_AND_TIME   DT#2024-03-15-13:45:30.250
// Other types, and values whose size does not fit their type, show as their
// bytes in hexadecimal (16#...) and cannot be written. The prefixes are
// optional when parsing and compared without regard to case.
namespace kivo::ga::tool {

/// "BOOL", "INT", ... for the values 1 to 27; the number otherwise.
std::string typeName(KivoGaVariable_DataType type);

/// The text of size bytes of a value of the type.
std::string formatValue(KivoGaVariable_DataType type, std::span<const unsigned char> bytes);

/// The bytes of the value that text gives for a variable of the type and
/// size. Throws std::invalid_argument naming the text and the type when
/// the text is not a value of the type or the value does not fit it.
std::vector<unsigned char> parseValue(KivoGaVariable_DataType type, std::uint32_t size, const std::string& text);

}  // namespace kivo::ga::tool
