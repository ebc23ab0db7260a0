#include "layout/InitialValue.h"

#include "layout/Layout.h"

#include <kivo/stc/Model.h>
#include <kivo/stc/Type.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kivo::stc::layout {

namespace {

constexpr std::int64_t kMicrosPerDay = 86400000000;

void little(unsigned char* to, UInt128 value, std::uint32_t size) {
  for (std::uint32_t i = 0; i < size; ++i) to[i] = static_cast<unsigned char>(value >> (8 * i));
}

// DATE: day of month in bits 0-7, month in 8-15, year from bit 16.
std::uint64_t packedDate(std::int64_t daysSince1970) {
  using namespace std::chrono;
  const year_month_day date{sys_days{days{daysSince1970}}};
  return static_cast<std::uint64_t>(static_cast<int>(date.year())) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned>(date.month())) << 8 |
         static_cast<unsigned>(date.day());
}

// TIME_OF_DAY: milliseconds in bits 0-15, seconds 16-23, minutes 24-31,
// hours from bit 32.
std::uint64_t packedTimeOfDay(std::int64_t microsSinceMidnight) {
  const std::uint64_t ms = static_cast<std::uint64_t>(microsSinceMidnight) / 1000;
  return (ms / 3600000) << 32 | (ms % 3600000 / 60000) << 24 | (ms / 1000 % 60) << 16 | ms % 1000;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void InitialValues::write(const Type* type, const Value& value, unsigned char* to) const {
  if (value.isNone()) {
    writeDefault(type, to);
    return;
  }
  const TypeLayout* l = layout_.type(type);
  if (!l) return;
  switch (type->kind) {
    case TypeKind::Enum:
    case TypeKind::Subrange:
      write(type->base, value, to);
      return;
    case TypeKind::Real: {
      const float f = value.kind == Value::Kind::Real ? static_cast<float>(value.real) : static_cast<float>(value.integer);
      std::memcpy(to, &f, sizeof f);
      return;
    }
    case TypeKind::LReal: {
      const double d = value.kind == Value::Kind::Real ? value.real : static_cast<double>(value.integer);
      std::memcpy(to, &d, sizeof d);
      return;
    }
    case TypeKind::Date:
      little(to, packedDate(value.asInt()), 8);
      return;
    case TypeKind::TimeOfDay:
      little(to, packedTimeOfDay(value.asInt()), 8);
      return;
    case TypeKind::DateAndTime: {
      const std::int64_t micros = value.asInt();
      const std::int64_t days = floorDiv(micros, kMicrosPerDay);
      little(to, packedTimeOfDay(micros - days * kMicrosPerDay), 8);
      little(to + 8, packedDate(days), 8);
      return;
    }
    case TypeKind::String: {
      const std::size_t n = std::min<std::size_t>(value.text.size(), l->size - 1);
      std::memcpy(to, value.text.data(), n);
      std::memset(to + n, 0, l->size - n);
      return;
    }
    case TypeKind::WString: {
      const std::size_t n = std::min<std::size_t>(value.wtext.size(), l->size / 2 - 1);
      for (std::size_t i = 0; i < n; ++i) little(to + 2 * i, value.wtext[i], 2);
      std::memset(to + 2 * n, 0, l->size - 2 * n);
      return;
    }
    case TypeKind::Array: {
      writeDefault(type, to);
      const std::uint32_t stride = layout_.type(type->element)->size;
      const std::uint64_t count = type->elementCount();
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < value.elements.size() && at < count; ++i) {
        const std::uint64_t repeats = i < value.repeats.size() ? value.repeats[i] : 1;
        for (std::uint64_t r = 0; r < repeats && at < count; ++r, ++at) {
          write(type->element, value.elements[i], to + at * stride);
        }
      }
      return;
    }
    case TypeKind::Struct:
      for (std::size_t i = 0; i < type->members.size(); ++i) {
        const StructMember& m = type->members[i];
        const Value& v = i < value.elements.size() && !value.elements[i].isNone() ? value.elements[i] : m.initial;
        write(m.type, v, to + l->memberOffsets[i]);
      }
      return;
    case TypeKind::FunctionBlock: {
      const Pou& fb = *type->pou;
      for (std::size_t i = 0; i < fb.vars.size(); ++i) {
        const VarDecl& var = *fb.vars[i];
        if (var.section == VarSection::InOut || var.section == VarSection::Temp ||
            var.section == VarSection::External || !var.type)
          continue;
        const Value& v = i < value.elements.size() && !value.elements[i].isNone() ? value.elements[i] : var.initial;
        write(var.type, v, to + l->memberOffsets[i]);
      }
      return;
    }
    default:
      // BOOL, the integers, TIME: the integer in the type's width.
      little(to, static_cast<UInt128>(value.integer), l->size);
      return;
  }
}

void InitialValues::writeDefault(const Type* type, unsigned char* to) const {
  const TypeLayout* l = layout_.type(type);
  if (!l) return;
  if (!type->initial.isNone()) {
    write(type, type->initial, to);
    return;
  }
  switch (type->kind) {
    case TypeKind::Enum:
      // IEC: the first enumerator.
      if (!type->enumerators.empty()) {
        write(type->base, Value::integral(type->enumerators.front().value), to);
      } else {
        writeDefault(type->base, to);
      }
      return;
    case TypeKind::Subrange:
      // IEC: the lower bound.
      write(type->base, Value::integral(type->lower), to);
      return;
    case TypeKind::Array: {
      const std::uint32_t stride = layout_.type(type->element)->size;
      const std::uint64_t count = type->elementCount();
      if (count == 0 || stride == 0) return;
      writeDefault(type->element, to);
      for (std::uint64_t i = 1; i < count; ++i) std::memcpy(to + i * stride, to, stride);
      return;
    }
    case TypeKind::Struct:
    case TypeKind::FunctionBlock: {
      Value defaults;
      defaults.kind = Value::Kind::Struct;
      write(type, defaults, to);
      return;
    }
    default:
      std::memset(to, 0, l->size);
      return;
  }
}

}  // namespace kivo::stc::layout
