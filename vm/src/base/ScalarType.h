#pragma once

#include <kivo/vm/DataType.h>

#include <cstdint>
#include <cstring>

namespace kivo::vm {

// Calls f with a value of the C++ type that holds a number of the data type
// code (BOOL as one unsigned byte, ENUM as DINT) and answers true; false,
// without calling f, for the types that have no plain numeric form.
template <class F>
bool visitNumeric(int type, F&& f) {
  switch (static_cast<DataType>(type)) {
    case DataType::BOOL:
    case DataType::USINT:
    case DataType::BYTE: f(std::uint8_t{}); return true;
    case DataType::SINT: f(std::int8_t{}); return true;
    case DataType::INT: f(std::int16_t{}); return true;
    case DataType::UINT:
    case DataType::WORD: f(std::uint16_t{}); return true;
    case DataType::DINT:
    case DataType::ENUM: f(std::int32_t{}); return true;
    case DataType::UDINT:
    case DataType::DWORD: f(std::uint32_t{}); return true;
    case DataType::LINT: f(std::int64_t{}); return true;
    case DataType::ULINT:
    case DataType::LWORD: f(std::uint64_t{}); return true;
    case DataType::REAL: f(float{}); return true;
    case DataType::LREAL: f(double{}); return true;
    default: return false;
  }
}

/// The T stored at bytes, in native byte order.
template <class T>
T loadValue(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace kivo::vm
