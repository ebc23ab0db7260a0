#pragma once

// Text to number for the context's parseInt and parseFloat members: one
// template per family, instantiated for char and unsigned short text.

#include <Pt/ConversionError.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kivo::vm::conversion {

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] inline void failConversion() { throw Pt::ConversionError(); }

// The character code as an unsigned number; narrow text may be signed.
template <class C>
unsigned codeOf(C c) {
  if constexpr (std::is_same_v<C, char>)
    return static_cast<unsigned char>(c);
  else
    return c;
}

template <class C>
bool isSpace(C c) {
  const unsigned code = codeOf(c);
  return code == ' ' || code - 9u <= 4u;
}

// The value of a decimal digit, or a value above 9 for anything else.
template <class C>
unsigned digitOf(C c) {
  return codeOf(c) - '0';
}

// ASCII letters to lower case; every other code unchanged.
template <class C>
unsigned lowerOf(C c) {
  const unsigned code = codeOf(c);
  return code - 'A' < 26u ? code + ('a' - 'A') : code;
}

template <class C>
C const* skipSpace(C const* p, C const* last) {
  while (p != last && isSpace(*p)) ++p;
  return p;
}

template <class C, class T>
C const* parseInt(C const* first, C const* last, T& value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  value = 0;
  C const* p = skipSpace(first, last);
  bool negative = false;
  if (p != last) {
    if (codeOf(*p) == '+') {
      ++p;
    } else if (codeOf(*p) == '-') {
      if constexpr (std::is_unsigned_v<T>) failConversion();
      negative = true;
      ++p;
    }
  }
  if (p == last) failConversion();
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
    // The limit is far below 2^64 / 10, so checking after the step is
    // checking before it.
    for (; p != last; ++p) {
      const unsigned digit = digitOf(*p);
      if (digit > 9) break;
      magnitude = magnitude * 10 + digit;
      if (magnitude > limit) failConversion();
    }
  } else {
    const std::uint64_t cutoff = limit / 10;
    const unsigned lastDigit = static_cast<unsigned>(limit % 10);
    for (; p != last; ++p) {
      const unsigned digit = digitOf(*p);
      if (digit > 9) break;
      if (magnitude > cutoff || (magnitude == cutoff && digit > lastDigit)) failConversion();
      magnitude = magnitude * 10 + digit;
    }
  }
  const auto bits = static_cast<U>(negative ? 0 - magnitude : magnitude);
  value = static_cast<T>(bits);
  return p;
}

template <class F>
struct FloatParse;

template <>
struct FloatParse<float> {
  using Bits = std::uint32_t;
  static constexpr int kFractionDigits = 7;
  // Another leading fraction zero after this many fails.
  static constexpr long kZeroLimit = 65529;
  static constexpr Bits kQuietNan = 0x7fc00000u;
  // Exact in float arithmetic: integers up to 2^24 and powers up to 10^10.
  static constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 24;
  static constexpr int kMaxExactPower = 10;
  // Outside these decimal magnitudes the value is certainly infinite or zero.
  static constexpr long long kOverflowMagnitude = 40;
  static constexpr long long kUnderflowMagnitude = -47;
};

template <>
struct FloatParse<double> {
  using Bits = std::uint64_t;
  static constexpr int kFractionDigits = 16;
  static constexpr long kZeroLimit = 65520;
  static constexpr Bits kQuietNan = 0x7ff8000000000000u;
  static constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;
  static constexpr int kMaxExactPower = 22;
  static constexpr long long kOverflowMagnitude = 310;
  static constexpr long long kUnderflowMagnitude = -326;
};

template <class F>
constexpr F exactPowerOfTen(int n) {
  F p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

template <class F>
inline constexpr auto kPowersOfTen = [] {
  std::array<F, FloatParse<F>::kMaxExactPower + 1> powers{};
  for (int i = 0; i < static_cast<int>(powers.size()); ++i) powers[i] = exactPowerOfTen<F>(i);
  return powers;
}();

// The decimal value that the text's used digits spell: digits x 10^exponent,
// kept to kMaxDigits significant digits. Digits beyond that only matter for
// rounding when they are not all zero, which sticky records; more than 767
// digits never decide the rounding of a double.
class DecimalText {
public:
  static constexpr int kMaxDigits = 800;

  void addIntegerDigit(unsigned digit) {
    if (count_ == 0 && digit == 0) return;
    if (count_ < kMaxDigits) {
      text_[count_++] = static_cast<char>('0' + digit);
    } else {
      ++exponent_;
      sticky_ |= digit != 0;
    }
  }

  void addFractionDigit(unsigned digit) {
    if (count_ == 0 && digit == 0) {
      --exponent_;
    } else if (count_ < kMaxDigits) {
      text_[count_++] = static_cast<char>('0' + digit);
      --exponent_;
    } else {
      sticky_ |= digit != 0;
    }
  }

  void addFractionZeros(long zeros) {
    if (count_ == 0) {
      exponent_ -= zeros;
      return;
    }
    const long room = std::min<long>(zeros, kMaxDigits - count_);
    std::memset(text_ + count_, '0', static_cast<std::size_t>(room));
    count_ += static_cast<int>(room);
    exponent_ -= room;
  }

  void addExponent(int exponent) { exponent_ += exponent; }

  // Correctly rounded: exact products where both factors are exact,
  // otherwise the standard library's correctly rounded reading.
  template <class F>
  F value() {
    using Traits = FloatParse<F>;
    if (count_ == 0) return 0;
    if (sticky_) {
      text_[count_++] = '1';
      --exponent_;
    }
    if constexpr (FLT_EVAL_METHOD == 0) {
      if (count_ <= 19 && exponent_ >= -Traits::kMaxExactPower && exponent_ <= Traits::kMaxExactPower) {
        std::uint64_t integer = 0;
        for (int i = 0; i < count_; ++i) integer = integer * 10 + static_cast<unsigned>(text_[i] - '0');
        if (integer <= Traits::kMaxExactInteger) {
          const F f = static_cast<F>(integer);
          return exponent_ >= 0 ? f * kPowersOfTen<F>[exponent_] : f / kPowersOfTen<F>[-exponent_];
        }
      }
    }
    const long long magnitude = exponent_ + count_;
    if (magnitude > Traits::kOverflowMagnitude) return std::numeric_limits<F>::infinity();
    if (magnitude < Traits::kUnderflowMagnitude) return 0;
    char* end = text_ + count_;
    *end++ = 'e';
    end = std::to_chars(end, text_ + sizeof text_, exponent_).ptr;
    F result = 0;
    const auto [ptr, ec] = std::from_chars(text_, end, result, std::chars_format::general);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) return magnitude > 0 ? std::numeric_limits<F>::infinity() : F{0};
    return result;
  }

private:
  // Digits, one sticky digit and room for "e" and an exponent.
  char text_[kMaxDigits + 32];
  int count_ = 0;
  bool sticky_ = false;
  long long exponent_ = 0;
};

template <class C>
C const* skipNanPayload(C const* p, C const* last) {
  while (p != last) {
    const unsigned code = lowerOf(*p);
    if (code != '/' && code - '0' > 9u && code - 'a' >= 26u) break;
    ++p;
  }
  return p;
}

template <class C, class F>
C const* parseSpecial(C const* p, C const* last, bool negative, F& value) {
  using Traits = FloatParse<F>;
  if (lowerOf(*p) == 'n') {
    if (last - p < 3 || lowerOf(p[1]) != 'a' || lowerOf(p[2]) != 'n') failConversion();
    value = std::bit_cast<F>(Traits::kQuietNan);
    return skipNanPayload(p + 3, last);
  }
  static constexpr char kInfinity[] = "infinity";
  int matched = 0;
  while (matched < 8 && p != last && lowerOf(*p) == static_cast<unsigned>(kInfinity[matched])) {
    ++p;
    ++matched;
  }
  if (matched < 3) failConversion();
  value = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  return p;
}

template <class C, class F>
C const* parseFloat(C const* first, C const* last, F& value) {
  using Traits = FloatParse<F>;
  value = 0;
  C const* p = skipSpace(first, last);
  bool negative = false;
  if (p != last && (codeOf(*p) == '+' || codeOf(*p) == '-')) {
    negative = codeOf(*p) == '-';
    ++p;
  }
  if (p == last) failConversion();
  if (const unsigned c = lowerOf(*p); c == 'n' || c == 'i') return parseSpecial(p, last, negative, value);

  DecimalText decimal;
  bool exponent = false;
  for (;;) {
    if (p == last) break;
    const unsigned code = codeOf(*p);
    if (code - '0' <= 9u) {
      decimal.addIntegerDigit(code - '0');
      ++p;
      continue;
    }
    ++p;
    if (code == 'e' || code == 'E') {
      exponent = true;
      break;
    }
    if (code != '.') failConversion();
    long zeros = 0;
    for (; p != last && codeOf(*p) == '0'; ++p) {
      if (zeros > Traits::kZeroLimit) failConversion();
      ++zeros;
    }
    decimal.addFractionZeros(zeros);
    int used = 0;
    for (; p != last; ++p) {
      const unsigned digit = digitOf(*p);
      if (digit > 9) break;
      // Digits past the used ones are read over and ignored.
      if (used < Traits::kFractionDigits) {
        decimal.addFractionDigit(digit);
        ++used;
      }
    }
    if (p != last && lowerOf(*p) == 'e') {
      ++p;
      exponent = true;
    }
    break;
  }
  if (exponent) {
    if (p == last) failConversion();
    int e = 0;
    p = parseInt(p, last, e);
    decimal.addExponent(e);
  }
  const F magnitude = decimal.template value<F>();
  value = negative ? -magnitude : magnitude;
  return p;
}

}  // namespace kivo::vm::conversion
