#pragma once

// Number to text for the context's formatInt and formatFloat members: one
// template per family, instantiated for char and unsigned short text.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kivo::vm::conversion {

template <class C>
constexpr C toChar(char c) {
  return static_cast<C>(static_cast<unsigned char>(c));
}

template <class C>
C* writeText(C* out, char const* first, char const* last) {
  while (first != last) *out++ = toChar<C>(*first++);
  return out;
}

template <class C>
C* writeRepeated(C* out, char c, long count) {
  for (; count > 0; --count) *out++ = toChar<C>(c);
  return out;
}

constexpr std::array<char, 200> makeDigitPairs() {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}

inline constexpr std::array<char, 200> kDigitPairs = makeDigitPairs();

template <class U>
unsigned decimalLength(U value) {
  unsigned length = 1;
  for (;;) {
    if (value < 10) return length;
    if (value < 100) return length + 1;
    if (value < 1000) return length + 2;
    if (value < 10000) return length + 3;
    value /= 10000;
    length += 4;
  }
}

// Writes the digits back to front, two at a time.
template <class C, class U>
C* writeDecimal(C* out, U value) {
  C* const end = out + decimalLength(value);
  C* p = end;
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    *--p = toChar<C>(kDigitPairs[pair + 1]);
    *--p = toChar<C>(kDigitPairs[pair]);
  }
  if (value >= 10) {
    const auto pair = static_cast<unsigned>(value) * 2;
    *--p = toChar<C>(kDigitPairs[pair + 1]);
    *--p = toChar<C>(kDigitPairs[pair]);
  } else {
    *--p = toChar<C>(static_cast<char>('0' + value));
  }
  return end;
}

template <class C, class T>
C* formatInt(C* out, T value) {
  using U = std::make_unsigned_t<T>;
  // Narrow types are worked on in 32 bits, which divides faster.
  using Work = std::conditional_t<(sizeof(T) <= sizeof(unsigned)), unsigned, std::uint64_t>;
  auto magnitude = static_cast<U>(value);
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      *out++ = toChar<C>('-');
      // Negated in the unsigned type, so the most negative value keeps all
      // its digits.
      magnitude = static_cast<U>(U{0} - magnitude);
    }
  }
  return writeDecimal(out, static_cast<Work>(magnitude));
}

template <class F>
struct FloatFormat;

template <>
struct FloatFormat<float> {
  static constexpr int kDigits = 6;
  // Enough for every digit of the exact expansion of any float.
  static constexpr int kExactPrecision = 120;
};

template <>
struct FloatFormat<double> {
  static constexpr int kDigits = 15;
  // Enough for every digit of the exact expansion of any double.
  static constexpr int kExactPrecision = 780;
};

// A positive decimal d1.d2d3... x 10^exponent with no trailing zero digit.
struct Decimal {
  char digits[24];
  int count;
  int exponent;
};

// Reads "d[.ddd]e[+-]xx" as std::to_chars writes it in scientific form.
inline void readScientific(char const* first, char const* last, char* digits, int& count, int& exponent) {
  count = 0;
  char const* p = first;
  for (; p != last && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p != last; ++p) e = e * 10 + (*p - '0');
  exponent = negative ? -e : e;
}

// Rounds the digit string half up to keep digits and drops trailing zeros.
// roundUp tells whether the first dropped digit is 5 or more.
inline void roundDigits(Decimal& d, int keep, bool roundUp) {
  d.count = keep;
  if (roundUp) {
    int i = keep - 1;
    while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
    if (i >= 0) {
      ++d.digits[i];
    } else {
      d.digits[0] = '1';
      ++d.exponent;
    }
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
}

// The exact expansion, rounded half up: only the first dropped digit
// decides, since the expansion is not rounded already.
template <class F>
void exactDigits(F value, Decimal& d) {
  constexpr int kDigits = FloatFormat<F>::kDigits;
  char text[FloatFormat<F>::kExactPrecision + 16];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific,
                                 FloatFormat<F>::kExactPrecision).ptr;
  char digits[FloatFormat<F>::kExactPrecision + 2];
  int count = 0;
  readScientific(text, end, digits, count, d.exponent);
  for (int i = 0; i < kDigits; ++i) d.digits[i] = digits[i];
  roundDigits(d, kDigits, digits[kDigits] >= '5');
}

// The significant digits of a positive finite value, or of zero.
//
// For a normal value the shortest text that reads back as the value (S)
// rounds to the same digits as the exact expansion (X), because one unit in
// the last place of the value is narrower than half a unit of the last kept
// digit: a rounding boundary M between S and X would lie in the value's
// rounding interval with at most kDigits + 1 digits, so S would be M itself
// or shorter than M. Only S == M (one dropped digit, a 5) leaves the
// direction open; that case and subnormals, whose interval is wide, take the
// exact expansion.
template <class F>
Decimal significantDigits(F value) {
  constexpr int kDigits = FloatFormat<F>::kDigits;
  Decimal d;
  if (value == 0) {
    d.digits[0] = '0';
    d.count = 1;
    d.exponent = 0;
    return d;
  }
  if (value < std::numeric_limits<F>::min()) {
    exactDigits(value, d);
    return d;
  }
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  readScientific(text, end, d.digits, d.count, d.exponent);
  if (d.count <= kDigits) return d;
  if (d.count == kDigits + 1 && d.digits[kDigits] == '5') {
    exactDigits(value, d);
    return d;
  }
  roundDigits(d, kDigits, d.digits[kDigits] >= '5');
  return d;
}

template <class C>
C* writeFixed(C* out, Decimal const& d) {
  if (d.exponent < 0) {
    *out++ = toChar<C>('0');
    *out++ = toChar<C>('.');
    out = writeRepeated(out, '0', -d.exponent - 1);
    return writeText(out, d.digits, d.digits + d.count);
  }
  const int integerDigits = d.exponent + 1;
  if (d.count <= integerDigits) {
    out = writeText(out, d.digits, d.digits + d.count);
    out = writeRepeated(out, '0', integerDigits - d.count);
    *out++ = toChar<C>('.');
    *out++ = toChar<C>('0');
    return out;
  }
  out = writeText(out, d.digits, d.digits + integerDigits);
  *out++ = toChar<C>('.');
  return writeText(out, d.digits + integerDigits, d.digits + d.count);
}

template <class C, class F>
C* formatFloat(C* out, F value) {
  if (std::isnan(value)) {
    static constexpr char kNan[] = "nan";
    return writeText(out, kNan, kNan + 3);
  }
  // Negative zero is not below zero and prints without a sign.
  if (value < 0) {
    *out++ = toChar<C>('-');
    value = -value;
  }
  if (std::isinf(value)) {
    static constexpr char kInf[] = "inf";
    return writeText(out, kInf, kInf + 3);
  }
  return writeFixed(out, significantDigits(value));
}

}  // namespace kivo::vm::conversion
