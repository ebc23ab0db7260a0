#include <kivo/vm/Context.h>

#include "TestContext.h"

#include <Pt/ConversionError.h>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using kivo::vm::testing::TestContext;

// Far more than the longest text of any type (a double subnormal takes 340
// characters), so that a stray write past the text shows.
constexpr std::size_t kBuffer = 512;
constexpr unsigned short kUntouched = 0xfffe;

std::basic_string<unsigned short> widen(std::string const& text) {
  std::basic_string<unsigned short> wide;
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

class ContextConversionTest : public ::testing::Test {
public:
  // Runs a format member for narrow and wide text, checks that both write
  // the same characters, no terminating zero and nothing past the returned
  // end, and returns the text.
  template <class T, class Format>
  std::string formatBoth(T value, Format format) {
    std::vector<char> narrow(kBuffer, '\x7f');
    std::vector<unsigned short> wide(kBuffer, kUntouched);
    char* narrowEnd = (context.*format.narrow)(narrow.data(), value);
    unsigned short* wideEnd = (context.*format.wide)(wide.data(), value);
    const std::string text(narrow.data(), narrowEnd);
    EXPECT_LT(text.size(), kBuffer);
    EXPECT_EQ(narrow[text.size()], '\x7f') << "wrote past the end of " << text;
    EXPECT_EQ(std::basic_string<unsigned short>(wide.data(), wideEnd), widen(text)) << "wide differs from " << text;
    EXPECT_EQ(wide[static_cast<std::size_t>(wideEnd - wide.data())], kUntouched);
    return text;
  }

  template <class T>
  std::string formatInt(T value) {
    struct {
      char* (TestContext::*narrow)(char*, T);
      unsigned short* (TestContext::*wide)(unsigned short*, T);
    } members{&TestContext::formatInt, &TestContext::formatInt};
    return formatBoth(value, members);
  }

  template <class F>
  std::string formatFloat(F value) {
    struct {
      char* (TestContext::*narrow)(char*, F);
      unsigned short* (TestContext::*wide)(unsigned short*, F);
    } members{&TestContext::formatFloat, &TestContext::formatFloat};
    return formatBoth(value, members);
  }

  // The outcome of a parse member: whether it threw "conversion failed",
  // the value it left and how many characters it consumed.
  template <class T>
  struct Parsed {
    bool failed;
    T value;
    std::ptrdiff_t consumed;
  };

  // Runs a parse member for narrow and wide text over exactly the given
  // characters (a copy on the heap, so reading past the range shows under
  // the address sanitizer), checks that both agree and returns the outcome.
  template <class T, bool kFloat>
  Parsed<T> parseBoth(std::string const& text) {
    auto narrow = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(narrow.get(), text.data(), text.size());
    const auto wideText = widen(text);
    auto wide = std::make_unique<unsigned short[]>(text.size() + 1);
    std::memcpy(wide.get(), wideText.data(), text.size() * sizeof(unsigned short));
    Parsed<T> n = run<T, kFloat>(narrow.get(), narrow.get() + text.size());
    Parsed<T> w = run<T, kFloat>(wide.get(), wide.get() + text.size());
    EXPECT_EQ(n.failed, w.failed) << text;
    EXPECT_EQ(n.consumed, w.consumed) << text;
    EXPECT_EQ(std::memcmp(&n.value, &w.value, sizeof(T)), 0) << text;
    return n;
  }

  template <class T, bool kFloat, class C>
  Parsed<T> run(C const* first, C const* last) {
    T value = T{99};
    try {
      C const* end = nullptr;
      if constexpr (kFloat)
        end = context.parseFloat(first, last, value);
      else
        end = context.parseInt(first, last, value);
      return {false, value, end - first};
    } catch (Pt::ConversionError const& e) {
      EXPECT_STREQ(e.what(), "conversion failed");
      return {true, value, -1};
    }
  }

  template <class T>
  Parsed<T> parseInt(std::string const& text) {
    return parseBoth<T, false>(text);
  }

  template <class F>
  Parsed<F> parseFloat(std::string const& text) {
    return parseBoth<F, true>(text);
  }

  TestContext context;
};

template <class T>
struct IntText {
  T value;
  std::string text;
};

template <class T>
std::vector<IntText<T>> extremes() {
  using L = std::numeric_limits<T>;
  std::vector<IntText<T>> rows = {{L::min(), std::to_string(static_cast<long long>(L::min()))},
                                  {L::max(), std::to_string(static_cast<unsigned long long>(L::max()))},
                                  {T{0}, "0"},
                                  {T{1}, "1"},
                                  {T{9}, "9"},
                                  {T{10}, "10"},
                                  {T{100}, "100"},
                                  {T{127}, "127"}};
  if constexpr (L::is_signed) rows.push_back({T(-1), "-1"});
  return rows;
}

template <class T, class Fixture>
void checkFormatIntExtremes(Fixture& fixture) {
  for (auto const& row : extremes<T>()) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(fixture.formatInt(row.value), row.text);
  }
}

TEST_F(ContextConversionTest, FormatIntWritesEveryDigitOfEveryType) {
  checkFormatIntExtremes<signed char>(*this);
  checkFormatIntExtremes<short>(*this);
  checkFormatIntExtremes<int>(*this);
  checkFormatIntExtremes<std::int64_t>(*this);
  checkFormatIntExtremes<unsigned char>(*this);
  checkFormatIntExtremes<unsigned short>(*this);
  checkFormatIntExtremes<unsigned>(*this);
  checkFormatIntExtremes<std::uint64_t>(*this);
  EXPECT_EQ(formatInt(static_cast<signed char>(-128)), "-128");
  EXPECT_EQ(formatInt(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(formatInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(formatInt(1000000007), "1000000007");
}

TEST_F(ContextConversionTest, FormatIntAgreesWithCharconv) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Every magnitude from one digit to twenty.
    const std::uint64_t bits = random() >> (random() % 64);
    char expected[24];
    const auto u = std::string(expected, std::to_chars(expected, expected + 24, bits).ptr);
    ASSERT_EQ(formatInt(bits), u);
    const auto s = static_cast<std::int64_t>(random() % 2 ? bits : 0 - bits);
    ASSERT_EQ(formatInt(s), std::string(expected, std::to_chars(expected, expected + 24, s).ptr));
    const auto i32 = static_cast<int>(s);
    ASSERT_EQ(formatInt(i32), std::string(expected, std::to_chars(expected, expected + 24, i32).ptr));
  }
}

TEST_F(ContextConversionTest, FormatFloatExamplesAndSpecialValues) {
  const std::string zeros323(323, '0');
  struct Row {
    char const* name;
    double value;
    std::string text;
  } const rows[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "0.0"},
      {"1.5", 1.5, "1.5"},
      {"-2.25", -2.25, "-2.25"},
      {"100", 100.0, "100.0"},
      {"0.0123", 0.0123, "0.0123"},
      {"1e20", 1e20, "1" + std::string(20, '0') + ".0"},
      {"0.1", 0.1, "0.1"},
      {"a third", 1.0 / 3, "0.333333333333333"},
      {"two thirds rounds up", 2.0 / 3, "0.666666666666667"},
      {"digits past the fifteenth become zeros", 123456789012345678.0, "123456789012346000.0"},
      {"rounding carries into a new digit", 9.9999999999999995, "10.0"},
      {"an exact half rounds up", 100000000000000.5, "100000000000001.0"},
      {"tiny values keep their digits", 1e-300, "0." + std::string(299, '0') + "1"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "0." + zeros323 + "494065645841247"},
      {"smallest normal", std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072"},
      {"largest", std::numeric_limits<double>::max(), "179769313486232" + std::string(294, '0') + ".0"},
      {"infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "-inf"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatFloat(row.value), row.text);
  }
}

TEST_F(ContextConversionTest, FormatFloatSingleExamples) {
  struct Row {
    char const* name;
    float value;
    std::string text;
  } const rows[] = {
      {"123456789", 123456789.0f, "123457000.0"},
      {"0.1", 0.1f, "0.1"},
      {"0.3", 0.3f, "0.3"},
      {"negative zero", -0.0f, "0.0"},
      {"2^24", 16777216.0f, "16777200.0"},
      {"an exact half rounds up", 100000.5f, "100001.0"},
      {"largest", std::numeric_limits<float>::max(), "340282" + std::string(33, '0') + ".0"},
      {"smallest normal", std::numeric_limits<float>::min(), "0." + std::string(37, '0') + "117549"},
      {"subnormal", 1e-40f, "0." + std::string(40, '0') + "999995"},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "0." + std::string(44, '0') + "14013"},
      {"minus infinity", -std::numeric_limits<float>::infinity(), "-inf"},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatFloat(row.value), row.text);
  }
}

// The significant digits (no leading or trailing zeros) and the decimal
// exponent of the first one, read from the fixed-point text formatFloat
// writes; also checks that the text has that form.
struct Digits {
  std::string digits;
  int exponent;
  bool negative;

  friend bool operator==(Digits const&, Digits const&) = default;
  friend void PrintTo(Digits const& d, std::ostream* os) {
    *os << (d.negative ? "-" : "") << d.digits << " e" << d.exponent;
  }
};

Digits readFixed(std::string const& text) {
  Digits d{"", 0, false};
  std::size_t i = 0;
  if (text[0] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t point = text.find('.');
  EXPECT_NE(point, std::string::npos) << text;
  EXPECT_GT(point, i) << text;
  EXPECT_LT(point + 1, text.size()) << text;
  EXPECT_TRUE(point == i + 1 || text[i] != '0') << "leading zero in " << text;
  const std::string all = text.substr(i, point - i) + text.substr(point + 1);
  EXPECT_EQ(all.find_first_not_of("0123456789"), std::string::npos) << text;
  const std::size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) return {"0", 0, d.negative};
  d.exponent = static_cast<int>(point - i) - static_cast<int>(first) - 1;
  d.digits = all.substr(first, all.find_last_not_of('0') + 1 - first);
  return d;
}

// The exact decimal expansion of a finite value (the C library prints it in
// full when asked for enough digits), rounded half up to the given number of
// significant digits.
// expansionDigits is at least the length of the longest expansion of the
// type (767 significant digits for double, 112 for float).
Digits referenceDigits(double value, int precision, int expansionDigits) {
  if (value == 0) return {"0", 0, false};
  std::vector<char> text(static_cast<std::size_t>(expansionDigits) + 16);
  std::snprintf(text.data(), text.size(), "%.*e", expansionDigits, std::fabs(value));
  std::string digits;
  char const* p = text.data();
  for (; *p != 'e'; ++p)
    if (*p != '.') digits.push_back(*p);
  int exponent = std::atoi(p + 1);
  const bool up = digits[static_cast<std::size_t>(precision)] >= '5';
  digits.resize(static_cast<std::size_t>(precision));
  if (up) {
    int k = precision - 1;
    while (k >= 0 && digits[static_cast<std::size_t>(k)] == '9') digits[static_cast<std::size_t>(k--)] = '0';
    if (k < 0) {
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++exponent;
    } else {
      ++digits[static_cast<std::size_t>(k)];
    }
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, exponent, value < 0};
}

// Random bit patterns cover every binade, subnormals included; decimal
// numbers just one digit longer than the precision and ending in 5 land on
// or next to a rounding boundary.
template <class F, class Bits>
std::vector<F> differentialValues(int precision, std::mt19937_64& random) {
  std::vector<F> values;
  for (int i = 0; i < 6000; ++i) {
    const F value = std::bit_cast<F>(static_cast<Bits>(random()));
    if (std::isfinite(value)) values.push_back(value);
  }
  const int maxExponent = std::numeric_limits<F>::max_exponent10;
  const int minExponent = std::numeric_limits<F>::min_exponent10 - std::numeric_limits<F>::digits10;
  for (int i = 0; i < 3000; ++i) {
    std::string text = std::to_string(1 + random() % 9) + ".";
    for (int k = 1; k < precision; ++k) text.push_back(static_cast<char>('0' + random() % 10));
    const int exponent = minExponent + static_cast<int>(random() % static_cast<unsigned>(maxExponent - minExponent));
    text += "5e" + std::to_string(exponent);
    const auto value = static_cast<F>(std::strtod(text.c_str(), nullptr));
    if (std::isfinite(value)) values.push_back(value);
  }
  return values;
}

TEST_F(ContextConversionTest, FormatFloatMatchesTheRoundedExactExpansion) {
  std::mt19937_64 random(11);
  for (double value : differentialValues<double, std::uint64_t>(15, random)) {
    const std::string text = formatFloat(value);
    ASSERT_EQ(readFixed(text), referenceDigits(value, 15, 770)) << std::hexfloat << value << " gave " << text;
  }
  for (float value : differentialValues<float, std::uint32_t>(6, random)) {
    const std::string text = formatFloat(value);
    ASSERT_EQ(readFixed(text), referenceDigits(value, 6, 115)) << std::hexfloat << value << " gave " << text;
  }
}

template <class T>
struct ParseRow {
  std::string text;
  bool fails;
  T value;
  std::ptrdiff_t consumed;
};

template <class T, class Fixture>
void checkParseInt(Fixture& fixture, std::vector<ParseRow<T>> const& rows) {
  for (auto const& row : rows) {
    SCOPED_TRACE("'" + row.text + "'");
    const auto parsed = fixture.template parseInt<T>(row.text);
    EXPECT_EQ(parsed.failed, row.fails);
    EXPECT_EQ(+parsed.value, +(row.fails ? T{0} : row.value));
    if (!row.fails) {
      EXPECT_EQ(parsed.consumed, row.consumed);
    }
  }
}

constexpr bool kFails = true;

TEST_F(ContextConversionTest, ParseIntLimitsAndStopCharacters) {
  checkParseInt<signed char>(*this, {
                                        {"-128", !kFails, -128, 4},
                                        {"127", !kFails, 127, 3},
                                        {"128", kFails, 0, 0},
                                        {"-129", kFails, 0, 0},
                                        {"+0000000000000000000127", !kFails, 127, 23},
                                        {"  42abc", !kFails, 42, 4},
                                        {"abc", !kFails, 0, 0},
                                        {"-x", !kFails, 0, 1},
                                        {"- 5", !kFails, 0, 1},
                                        {"\t\n\v\f\r7", !kFails, 7, 6},
                                        {"0x10", !kFails, 0, 1},
                                        {"1e3", !kFails, 1, 1},
                                        {"", kFails, 0, 0},
                                        {"   ", kFails, 0, 0},
                                        {"-", kFails, 0, 0},
                                        {"+", kFails, 0, 0},
                                        {"--1", !kFails, 0, 1},
                                    });
  checkParseInt<unsigned char>(*this, {
                                          {"+255", !kFails, 255, 4},
                                          {"256", kFails, 0, 0},
                                          {"-0", kFails, 0, 0},
                                          {"-", kFails, 0, 0},
                                      });
  checkParseInt<short>(*this, {{"-32768", !kFails, -32768, 6}, {"32768", kFails, 0, 0}});
  checkParseInt<unsigned short>(*this, {{"65535", !kFails, 65535, 5}, {"65536", kFails, 0, 0}});
  checkParseInt<int>(*this, {{"-2147483648", !kFails, std::numeric_limits<int>::min(), 11},
                             {"2147483647 ", !kFails, 2147483647, 10},
                             {"2147483648", kFails, 0, 0},
                             {"-2147483649", kFails, 0, 0}});
  checkParseInt<unsigned>(*this, {{"4294967295", !kFails, 4294967295u, 10}, {"4294967296", kFails, 0, 0}});
  checkParseInt<std::int64_t>(*this, {{"-9223372036854775808", !kFails, std::numeric_limits<std::int64_t>::min(), 20},
                                      {"9223372036854775807", !kFails, std::numeric_limits<std::int64_t>::max(), 19},
                                      {"9223372036854775808", kFails, 0, 0},
                                      {"-9223372036854775809", kFails, 0, 0},
                                      {"99999999999999999999", kFails, 0, 0}});
  checkParseInt<std::uint64_t>(*this, {{"18446744073709551615", !kFails, std::numeric_limits<std::uint64_t>::max(), 20},
                                       {"18446744073709551616", kFails, 0, 0},
                                       {"18446744073709551620", kFails, 0, 0},
                                       {"-1", kFails, 0, 0}});
}

TEST_F(ContextConversionTest, ParseIntReadsOnlyItsRange) {
  // The range ends inside a longer text: the digits beyond it are not read.
  const std::string text = "12345";
  int value = 0;
  char const* end = context.parseInt(text.data(), text.data() + 3, value);
  EXPECT_EQ(value, 123);
  EXPECT_EQ(end, text.data() + 3);
  // An overflow beyond the range does not count.
  signed char small = 0;
  const std::string big = "1270";
  EXPECT_EQ(context.parseInt(big.data(), big.data() + 3, small), big.data() + 3);
  EXPECT_EQ(small, 127);
}

template <class F>
void expectSameFloat(F actual, F expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << actual;
  }
}

template <class F, class Fixture>
void checkParseFloat(Fixture& fixture, std::vector<ParseRow<F>> const& rows) {
  for (auto const& row : rows) {
    SCOPED_TRACE("'" + row.text.substr(0, 40) + "'");
    const auto parsed = fixture.template parseFloat<F>(row.text);
    EXPECT_EQ(parsed.failed, row.fails);
    if (row.fails) {
      expectSameFloat(parsed.value, F{0});
    } else {
      expectSameFloat(parsed.value, row.value);
      EXPECT_EQ(parsed.consumed, row.consumed);
    }
  }
}

template <class F>
std::vector<ParseRow<F>> commonFloatRows() {
  constexpr F inf = std::numeric_limits<F>::infinity();
  constexpr F nan = std::numeric_limits<F>::quiet_NaN();
  return {
      {"12", !kFails, F(12), 2},
      {"-0.5", !kFails, F(-0.5), 4},
      {"1.25e2", !kFails, F(125), 6},
      {"1.5kg", !kFails, F(1.5), 3},
      {".5", !kFails, F(0.5), 2},
      {"5.", !kFails, F(5), 2},
      {"  +7.25E-1", !kFails, F(0.725), 10},
      {"1e+5", !kFails, F(1e5), 4},
      {"1e 5", !kFails, F(1e5), 4},
      {"2E3x", !kFails, F(2000), 3},
      {"1.5e2x", !kFails, F(150), 5},
      {"-0", !kFails, F(-0.0), 2},
      {"0.000123", !kFails, F(0.000123), 8},
      {"1e-400", !kFails, F(0), 6},
      {"1e400", !kFails, inf, 5},
      {"-1e400", !kFails, -inf, 6},
      {std::string(400, '9'), !kFails, inf, 400},
      {"INF", !kFails, inf, 3},
      {"-Infinity", !kFails, -inf, 9},
      {"infinityx", !kFails, inf, 8},
      {"+infin", !kFails, inf, 6},
      {"NaN", !kFails, nan, 3},
      {"-nan", !kFails, nan, 4},
      {"nanq/12x(3)", !kFails, nan, 8},
      {"12kg", kFails, 0, 0},
      {"12 ", kFails, 0, 0},
      {"1e", kFails, 0, 0},
      {"1.5e", kFails, 0, 0},
      {"1e+", kFails, 0, 0},
      {"1e2147483648", kFails, 0, 0},
      {"", kFails, 0, 0},
      {" \t", kFails, 0, 0},
      {"-", kFails, 0, 0},
      {"na", kFails, 0, 0},
      {"nax", kFails, 0, 0},
      {"in", kFails, 0, 0},
      {"-i", kFails, 0, 0},
      {"1,5", kFails, 0, 0},
  };
}

TEST_F(ContextConversionTest, ParseFloatExamplesAndFailures) {
  checkParseFloat<double>(*this, commonFloatRows<double>());
  checkParseFloat<float>(*this, commonFloatRows<float>());

  // Only the first 7 or 16 fraction digits are used; the rest are consumed.
  checkParseFloat<float>(*this, {{"1.23456789", !kFails, 1.2345678f, 10}});
  checkParseFloat<double>(*this, {{"0.12345678901234567890", !kFails, 0.1234567890123456, 22}});
  checkParseFloat<double>(*this, {{"1.0000000000000000009", !kFails, 1.0, 21}});
}

TEST_F(ContextConversionTest, ParseFloatNanHasTheQuietBits) {
  double d = 0;
  float f = 0;
  const std::string text = "-NaN";
  context.parseFloat(text.data(), text.data() + text.size(), d);
  context.parseFloat(text.data(), text.data() + text.size(), f);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d), 0x7ff8000000000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0x7fc00000u);
}

TEST_F(ContextConversionTest, ParseFloatCountsLeadingFractionZeros) {
  auto withZeros = [](std::size_t zeros) { return "0." + std::string(zeros, '0') + "1"; };
  EXPECT_FALSE(parseFloat<float>(withZeros(65530)).failed);
  EXPECT_TRUE(parseFloat<float>(withZeros(65531)).failed);
  EXPECT_FALSE(parseFloat<double>(withZeros(65521)).failed);
  EXPECT_TRUE(parseFloat<double>(withZeros(65522)).failed);
  // The zeros still scale the digits after them, and an exponent can bring
  // the value back.
  const auto scaled = parseFloat<double>(withZeros(400) + "e405");
  EXPECT_FALSE(scaled.failed);
  EXPECT_EQ(scaled.value, 10000.0);
}

// Random decimal texts against the value of the digits parseFloat uses (the
// integer part, the fraction's leading zeros and its first 7 or 16 further
// digits, and the exponent), correctly rounded, as the C library reads them.
TEST_F(ContextConversionTest, ParseFloatMatchesTheLibraryReading) {
  std::mt19937_64 random(13);
  auto digits = [&](std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + random() % 10));
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const bool isFloat = i % 2 == 1;
    const std::size_t usedFraction = isFloat ? 7 : 16;
    const std::string sign = random() % 3 == 0 ? "-" : (random() % 5 == 0 ? "+" : "");
    std::string integer = digits(random() % 24);
    std::string zeros(random() % 4 == 0 ? random() % 40 : 0, '0');
    std::string fraction = digits(random() % 26);
    // Zeros right after the point are counted, not used: keep them apart.
    if (!fraction.empty() && fraction[0] == '0') fraction[0] = '1';
    const bool hasPoint = !fraction.empty() || !zeros.empty() || integer.empty() || random() % 2 == 0;
    if (integer.empty() && !hasPoint) integer = "0";
    const int range = isFloat ? 60 : 350;
    const std::string exponent =
        random() % 2 == 0 ? "" : "e" + std::to_string(static_cast<int>(random() % (2 * range + 1)) - range);
    std::string text = sign + integer;
    std::string used = sign + (integer.empty() ? "0" : integer);
    if (hasPoint) {
      text += "." + zeros + fraction;
      used += "." + zeros + fraction.substr(0, usedFraction);
    }
    text += exponent;
    used += exponent;
    SCOPED_TRACE(text);
    if (isFloat) {
      const auto parsed = parseFloat<float>(text);
      ASSERT_FALSE(parsed.failed);
      ASSERT_EQ(parsed.consumed, static_cast<std::ptrdiff_t>(text.size()));
      const float expected = std::strtof(used.c_str(), nullptr);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(parsed.value), std::bit_cast<std::uint32_t>(expected)) << used;
    } else {
      const auto parsed = parseFloat<double>(text);
      ASSERT_FALSE(parsed.failed);
      ASSERT_EQ(parsed.consumed, static_cast<std::ptrdiff_t>(text.size()));
      const double expected = std::strtod(used.c_str(), nullptr);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed.value), std::bit_cast<std::uint64_t>(expected)) << used;
    }
  }
}

TEST_F(ContextConversionTest, FormattedFloatsReadBack) {
  // What formatFloat writes, parseFloat reads: 15 significant digits always
  // survive the way back when the fraction needs at most 16 digits.
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int i = 0; i < 2000; ++i) {
    const double value = mantissa(random) * std::pow(10.0, static_cast<int>(random() % 16));
    const std::string text = formatFloat(value);
    const auto parsed = parseFloat<double>(text);
    ASSERT_FALSE(parsed.failed) << text;
    EXPECT_EQ(formatFloat(parsed.value), text);
  }
}

}  // namespace
