#include <zun/core/Signal.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zun::core {

namespace {

struct TypeInfo {
  const char* name;
  std::size_t size;
  bool isSigned;
};

// Indexed by code; 0 is the unknown type.
constexpr TypeInfo kTypes[] = {
    {"UNKNOWN", 0, false}, {"BOOL", 1, false},   {"DOUBLE", 8, true}, {"FLOAT", 4, true},
    {"INT8", 1, true},     {"UINT8", 1, false},  {"INT16", 2, true},  {"UINT16", 2, false},
    {"INT32", 4, true},    {"UINT32", 4, false}, {"INT64", 8, true},  {"UINT64", 8, false},
};

const TypeInfo& typeOf(unsigned code) { return code < std::size(kTypes) ? kTypes[code] : kTypes[0]; }

bool isInteger(unsigned code) { return code >= kInt8 && code <= kUInt64; }

std::uint64_t loadLittleEndian(const void* raw, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(raw);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return v;
}

void storeLittleEndian(std::uint64_t v, void* raw, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(raw);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The raw range of an integer type, as doubles.
void rawRange(unsigned code, double& lo, double& hi) {
  const std::size_t bits = 8 * typeOf(code).size;
  if (typeOf(code).isSigned) {
    lo = -std::ldexp(1.0, static_cast<int>(bits) - 1);
    hi = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1.0;
  } else {
    lo = 0.0;
    hi = std::ldexp(1.0, static_cast<int>(bits)) - 1.0;
  }
}

double rawInteger(unsigned code, const void* raw) {
  const std::size_t size = typeOf(code).size;
  const std::uint64_t bits = loadLittleEndian(raw, size);
  if (!typeOf(code).isSigned) return static_cast<double>(bits);
  // C++20 integers are two's complement and >> on them is arithmetic.
  const int unused = 64 - static_cast<int>(8 * size);
  const std::int64_t value = static_cast<std::int64_t>(bits << unused) >> unused;
  return static_cast<double>(value);
}

}  // namespace

Signal::~Signal() = default;

bool Signal::addObject(Object*) { return false; }
void Signal::onInitInstance() {}
void Signal::onExitInstance() {}
std::string Signal::valueDataTypeAsString() const { return typeOf(dataType_).name; }

std::size_t Signal::valueSizeOf(unsigned code) { return typeOf(code).size; }

unsigned Signal::dataTypeFromString(const std::string& name) {
  for (unsigned code = 1; code < std::size(kTypes); ++code)
    if (name == kTypes[code].name) return code;
  return 0;
}

double Signal::scaleValue(const void* raw) const {
  switch (dataType_) {
    case kBool: return loadLittleEndian(raw, 1) != 0 ? 1.0 : 0.0;
    case kFloat: {
      const auto bits = static_cast<std::uint32_t>(loadLittleEndian(raw, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case kDouble: {
      const std::uint64_t bits = loadLittleEndian(raw, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default: break;
  }
  if (!isInteger(dataType_)) return 0.0;
  const double value = rawInteger(dataType_, raw);
  if (physMin_ == physMax_) return value;
  double lo, hi;
  rawRange(dataType_, lo, hi);
  return physMin_ + (value - lo) * (physMax_ - physMin_) / (hi - lo);
}

void Signal::unscaleValue(double physical, void* raw) const {
  switch (dataType_) {
    case kBool: storeLittleEndian(physical != 0.0 ? 1 : 0, raw, 1); return;
    case kFloat: {
      const float f = static_cast<float>(physical);
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      storeLittleEndian(bits, raw, 4);
      return;
    }
    case kDouble: {
      std::uint64_t bits;
      std::memcpy(&bits, &physical, sizeof bits);
      storeLittleEndian(bits, raw, 8);
      return;
    }
    default: break;
  }
  if (!isInteger(dataType_)) return;
  double lo, hi;
  rawRange(dataType_, lo, hi);
  double value = physMin_ == physMax_ ? physical : lo + (physical - physMin_) * (hi - lo) / (physMax_ - physMin_);
  value = std::nearbyint(value);
  if (std::isnan(value)) value = 0.0;
  const std::size_t size = typeOf(dataType_).size;
  std::uint64_t bits;
  // hi of the 64-bit types rounds up to 2^63 or 2^64 as a double, which no
  // integer conversion may see: those are stored as the type's maximum.
  if (value >= hi) {
    bits = typeOf(dataType_).isSigned ? (std::uint64_t{1} << (8 * size - 1)) - 1
                                      : std::numeric_limits<std::uint64_t>::max() >> (64 - 8 * size);
  } else if (value <= lo) {
    bits = typeOf(dataType_).isSigned ? std::uint64_t{1} << (8 * size - 1) : 0;
  } else if (typeOf(dataType_).isSigned) {
    bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  } else {
    bits = static_cast<std::uint64_t>(value);
  }
  storeLittleEndian(bits, raw, size);
}

}  // namespace zun::core
