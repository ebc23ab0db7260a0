#pragma once

#include <kivo/vm/DataType.h>

namespace kivo::host {

/// The IEC keyword of an elementary type, or the kind of a derived one
/// (STRUCT, ARRAY, UDT, FB, ...); nullptr for a value no type has.
inline const char* typeKeyword(vm::DataType type) {
  using vm::DataType;
  switch (type) {
    case DataType::BOOL: return "BOOL";
    case DataType::SINT: return "SINT";
    case DataType::INT: return "INT";
    case DataType::DINT: return "DINT";
    case DataType::LINT: return "LINT";
    case DataType::USINT: return "USINT";
    case DataType::UINT: return "UINT";
    case DataType::UDINT: return "UDINT";
    case DataType::ULINT: return "ULINT";
    case DataType::REAL: return "REAL";
    case DataType::LREAL: return "LREAL";
    case DataType::STRING: return "STRING";
    case DataType::BYTE: return "BYTE";
    case DataType::WORD: return "WORD";
    case DataType::DWORD: return "DWORD";
    case DataType::LWORD: return "LWORD";
    case DataType::WSTRING: return "WSTRING";
    case DataType::STRUCT: return "STRUCT";
    case DataType::ARRAY: return "ARRAY";
    case DataType::UDT: return "UDT";
    case DataType::FB: return "FB";
    case DataType::TYPEID: return "TYPEID";
    case DataType::ENUM: return "ENUM";
    case DataType::TIME: return "TIME";
    case DataType::DATE: return "DATE";
    case DataType::TIME_OF_DAY: return "TIME_OF_DAY";
    case DataType::DATE_AND_TIME: return "DATE_AND_TIME";
  }
  return nullptr;
}

}  // namespace kivo::host
