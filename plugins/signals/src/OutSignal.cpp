/*
 * Turns physical values into the little-endian bytes of a PLC variable. Resolving stores where the
 * variable lies and derives a linear scale and bias from the physical range and the type's raw
 * range. Encoding applies both, truncates and saturates for integer types, and stores the bytes.
 * It works with the type and factors the last resolve left, so resolving comes first. Nothing here
 * locks; callers that share an entry between threads have to.
 */
#include "OutSignal.h"

#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/ga/client/Symbol.h>

#include <cmath>
#include <cstring>

namespace zun::kivo {

namespace {

struct RawType {
  unsigned width;  // bytes encoded; 0: not encodable
  bool integer;
  double lo;
  double hi;
};

RawType rawType(std::uint32_t code) {
  switch (code) {
    case KivoGaType_BOOL: return {1, false, 0, 0};
    case KivoGaType_SINT: return {1, true, -128.0, 127.0};
    case KivoGaType_INT: return {2, true, -32768.0, 32767.0};
    case KivoGaType_DINT: return {4, true, -2147483648.0, 2147483647.0};
    // The largest 64-bit integers have no exact double, so hi is 2^63 here and 2^64 for ULINT, one
    // past the real maximum; integerBits puts the true maximum in its place.
    case KivoGaType_LINT: return {8, true, -0x1p63, 0x1p63};
    case KivoGaType_USINT: return {1, true, 0.0, 255.0};
    case KivoGaType_UINT: return {2, true, 0.0, 65535.0};
    case KivoGaType_UDINT: return {4, true, 0.0, 4294967295.0};
    case KivoGaType_ULINT: return {8, true, 0.0, 0x1p64};
    case KivoGaType_REAL: return {4, false, 0, 0};
    case KivoGaType_LREAL: return {8, false, 0, 0};
    default: return {0, false, 0, 0};
  }
}

void storeLittleEndian(std::uint64_t bits, unsigned width, unsigned char* out) {
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// scale * v + bias lands a few ulps off a whole number where it should hit
// one exactly (the top of the physical range, say); truncating would then
// give one less. Such values are taken as the whole number they mean.
double snapped(double x) {
  const double nearest = std::nearbyint(x);
  // USINT over [0, 100] turns 100 into 2.55 * 100 = 254.99999999999997, which is taken as 255;
  // 254.999 is outside the tolerance and still truncates to 254.
  return std::fabs(x - nearest) <= 1e-12 * std::fmax(1.0, std::fabs(x)) ? nearest : x;
}

// Truncates toward zero, saturating at the type's range; NaN gives 0.
std::uint64_t integerBits(double x, const RawType& type) {
  if (std::isnan(x)) return 0;
  x = std::trunc(snapped(x));
  if (type.lo < 0) {
    // The limits are tested before the casts because converting a double outside the target's
    // range to an integer is undefined in C++.
    if (x <= type.lo) return static_cast<std::uint64_t>(static_cast<std::int64_t>(type.lo));
    if (x >= type.hi) return type.hi >= 0x1p63 ? std::uint64_t{INT64_MAX} : static_cast<std::uint64_t>(type.hi);
    // Going through the signed type keeps the two's complement pattern, so the low bytes are right
    // for narrower types too: -2 as INT is stored as FE FF.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  }
  if (x <= 0.0) return 0;
  if (x >= type.hi) return type.hi >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(type.hi);
  return static_cast<std::uint64_t>(x);
}

}  // namespace

OutSignal::~OutSignal() = default;

void OutSignal::resolve(const ::kivo::ga::client::Symbol& symbol, double physMin, double physMax) {
  resolve(symbol.memorySection(), symbol.offset(), symbol.dataType(), symbol.size(), physMin, physMax);
}

void OutSignal::resolve(std::uint32_t section, std::uint32_t offset, std::uint32_t dataType, std::uint32_t size,
                        double physMin, double physMax) {
  memorySection_ = section;
  offset_ = offset;
  dataType_ = dataType;
  size_ = size;
  const RawType type = rawType(dataType);
  if (type.integer && physMax != physMin) {
    scale_ = (type.hi - type.lo) / (physMax - physMin);
    // Solves scale * physMin + bias = lo and scale * physMax + bias = hi. INT over [-100, 100]
    // gives scale 65535 / 200 = 327.675 and bias (-3276800 + 3276700) / 200 = -0.5.
    bias_ = (physMax * type.lo - physMin * type.hi) / (physMax - physMin);
  } else {
    scale_ = 1.0;
    bias_ = 0.0;
  }
  encode(0.0);
}

void OutSignal::encode(double value) {
  const RawType type = rawType(dataType_);
  if (type.width == 0) return;
  encoded_.resize(type.width);
  std::uint64_t bits = 0;
  if (dataType_ == KivoGaType_BOOL) {
    bits = value != 0.0 ? 1 : 0;  // NaN too
  } else {
    const double x = scale_ * value + bias_;
    if (type.integer) {
      bits = integerBits(x, type);
    } else if (type.width == 4) {
      const float f = static_cast<float>(x);
      std::uint32_t word;
      std::memcpy(&word, &f, sizeof word);
      bits = word;
    } else {
      std::memcpy(&bits, &x, sizeof bits);
    }
  }
  storeLittleEndian(bits, type.width, encoded_.data());
}

}  // namespace zun::kivo
