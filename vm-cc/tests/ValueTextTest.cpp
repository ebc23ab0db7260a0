#include <kivo/vm/ValueText.h>

#include "TestContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::vm::ValueText;
using Bytes = std::vector<unsigned char>;

enum Type : int {
  BOOL = 1, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, REAL, LREAL, STRING,
  BYTE, WORD, DWORD, LWORD, WSTRING, STRUCT, ARRAY, UDT, FB, TYPEID, ENUM, TIME, DATE, TOD, DT
};

Bytes le(std::uint64_t v, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return out;
}

Bytes concat(Bytes a, Bytes const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::uint64_t tod(std::uint64_t h, std::uint64_t m, std::uint64_t s, std::uint64_t ms) {
  return h << 32 | m << 24 | s << 16 | ms;
}

constexpr std::uint64_t date(std::uint64_t y, std::uint64_t m, std::uint64_t d) { return y << 16 | m << 8 | d; }

struct Case {
  int type;
  char const* text;       // parsed
  Bytes bytes;            // what it gives
  char const* formatted;  // how those bytes print
};

TEST(ValueTextTest, TextsBecomeTheBytesOfTheirTypeAndPrintAsLiterals) {
  const Case cases[] = {
      {BOOL, "true", {1}, "TRUE"},
      {BOOL, "FALSE", {0}, "FALSE"},
      {BOOL, "0", {0}, "FALSE"},
      {BOOL, "bool#1", {1}, "TRUE"},
      {SINT, "-128", {0x80}, "-128"},
      {SINT, "SINT#-5", {0xFB}, "-5"},
      {INT, "-2", {0xFE, 0xFF}, "-2"},
      {INT, "int#16#7FFF", {0xFF, 0x7F}, "32767"},
      {DINT, "16#7FFF_FFFF", {0xFF, 0xFF, 0xFF, 0x7F}, "2147483647"},
      {DINT, "1_000_000", le(1000000, 4), "1000000"},
      {LINT, "-9223372036854775808", le(0x8000000000000000ULL, 8), "-9223372036854775808"},
      {USINT, "255", {0xFF}, "255"},
      {UINT, "8#17", {15, 0}, "15"},
      {UDINT, "+4294967295", Bytes(4, 0xFF), "4294967295"},
      {ULINT, "18446744073709551615", Bytes(8, 0xFF), "18446744073709551615"},
      {BYTE, "2#1010_1010", {0xAA}, "170"},
      {WORD, "WORD#16#ff", {0xFF, 0}, "255"},
      {DWORD, "dword#10#12", {12, 0, 0, 0}, "12"},
      {LWORD, "16#DEAD_BEEF_0000_0001", {1, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}, "16045690981097406465"},
      {ENUM, "1", {1, 0, 0, 0}, "1"},
      {ENUM, "-1", {0xFF, 0xFF}, "-1"},
      {REAL, "1.5", {0, 0, 0xC0, 0x3F}, "1.5"},
      {REAL, "REAL#-2.25", le(0xC0100000, 4), "-2.25"},
      {REAL, "1.5e2", le(0x43160000, 4), "150.0"},
      {REAL, "1_000.5", le(0x447A2000, 4), "1000.5"},
      {REAL, "0", Bytes(4, 0), "0.0"},
      {REAL, "-inf", le(0xFF800000, 4), "-inf"},
      {LREAL, "-0.1", le(0xBFB999999999999AULL, 8), "-0.1"},
      {LREAL, "lreal#100", le(0x4059000000000000ULL, 8), "100.0"},
      {STRING, "'abc'", {'a', 'b', 'c', 0, 0}, "'abc'"},
      {STRING, "''", {0, 0}, "''"},
      {STRING, "'it$'s $$5 \"q\"'", concat(Bytes{'i', 't', '\'', 's', ' ', '$', '5', ' ', '"', 'q', '"'}, {0}),
       "'it$'s $$5 \"q\"'"},
      {STRING, "'$L$n$P$r$t'", {'\n', '\n', '\f', '\r', '\t', 0}, "'$N$N$P$R$T'"},
      {STRING, "STRING#'$C3$a9$01'", {0xC3, 0xA9, 0x01, 0}, "'$C3$A9$01'"},
      {STRING, "'\xC3\xA9'", {0xC3, 0xA9, 0}, "'$C3$A9'"},
      {WSTRING, "\"ab\"", {'a', 0, 'b', 0, 0, 0}, "\"ab\""},
      {WSTRING, "\"$\"'$$\"", {'"', 0, '\'', 0, '$', 0, 0, 0}, "\"$\"'$$\""},
      {WSTRING, "\"\xC3\xA9\xF0\x9F\x98\x80\"", {0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\"$00E9$D83D$DE00\""},
      {WSTRING, "WSTRING#\"$00e9$N\"", {0xE9, 0, '\n', 0, 0, 0}, "\"$00E9$N\""},
      {TIME, "T#1m1s5ms", le(61005000, 8), "T#1m1s5ms"},
      {TIME, "t#1H2m3S4Ms5uS", le(3723004005, 8), "T#1h2m3s4ms5us"},
      {TIME, "TIME#-5s", le(static_cast<std::uint64_t>(-5000000), 8), "T#-5s"},
      {TIME, "T#1.5s", le(1500000, 8), "T#1s500ms"},
      {TIME, "T#1h_30m", le(5400000000, 8), "T#1h30m"},
      {TIME, "T#2d", le(172800000000, 8), "T#2d"},
      {TIME, "T#2000ns", le(2, 8), "T#2us"},
      {TIME, "-1500", le(static_cast<std::uint64_t>(-1500), 8), "T#-1ms500us"},
      {TIME, "t#0s", Bytes(8, 0), "T#0s"},
      {TIME, "T#-9223372036854775808us", le(0x8000000000000000ULL, 8), "T#-106751991d4h54s775ms808us"},
      {DATE, "D#2024-02-29", le(date(2024, 2, 29), 8), "D#2024-02-29"},
      {DATE, "date#2024-03-15", le(date(2024, 3, 15), 4), "D#2024-03-15"},
      {DATE, "2000-02-29", le(date(2000, 2, 29), 8), "D#2000-02-29"},
      {TOD, "TOD#12:00:00.5", le(tod(12, 0, 0, 500), 8), "TOD#12:00:00.5"},
      {TOD, "time_of_day#13:45:30.25", le(tod(13, 45, 30, 250), 8), "TOD#13:45:30.25"},
      {TOD, "23:59:59.999", le(tod(23, 59, 59, 999), 8), "TOD#23:59:59.999"},
      {TOD, "TOD#0:05", le(tod(0, 5, 0, 0), 8), "TOD#00:05:00"},
      {DT, "DT#2024-01-01-12:00:00", concat(le(tod(12, 0, 0, 0), 8), le(date(2024, 1, 1), 8)),
       "DT#2024-01-01-12:00:00"},
      {DT, "DATE_AND_TIME#2024-03-15-13:45:30.007", concat(le(tod(13, 45, 30, 7), 8), le(date(2024, 3, 15), 8)),
       "DT#2024-03-15-13:45:30.007"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes written;
    ASSERT_NO_THROW(written = ValueText::parse(c.type, c.bytes.size(), c.text));
    EXPECT_EQ(written, c.bytes);
    EXPECT_EQ(ValueText::format(c.type, written), c.formatted);
  }
}

TEST(ValueTextTest, MalformedAndOutOfRangeTextsAreErrorsNamingTextAndType) {
  struct Error {
    int type;
    std::size_t size;
    char const* text;
    char const* message;
  };
  const Error cases[] = {
      {SINT, 1, "128", "value '128' does not fit SINT"},
      {USINT, 1, "-1", "value '-1' does not fit USINT"},
      {INT, 2, "12x", "'12x' is not a value of type INT"},
      {INT, 2, " 12", "is not a value of type INT"},
      {INT, 2, "DINT#5", "'DINT#5' is not a value of type INT"},
      {INT, 2, "16#", "is not a value of type INT"},
      {INT, 2, "3#12", "is not a value of type INT"},
      {INT, 2, "1__0", "is not a value of type INT"},
      {WORD, 2, "16#1_0000", "does not fit WORD"},
      {LINT, 8, "9223372036854775808", "does not fit LINT"},
      {ULINT, 8, "18446744073709551616", "does not fit ULINT"},
      {ENUM, 4, "Color#1", "is not a value of type ENUM"},
      {DINT, 4, "", "'' is not a value of type DINT"},
      {BOOL, 1, "yes", "'yes' is not a value of type BOOL"},
      {BOOL, 1, "2", "is not a value of type BOOL"},
      {REAL, 4, "1e39", "value '1e39' does not fit REAL"},
      {REAL, 4, "1e-50", "value '1e-50' does not fit REAL"},
      {REAL, 4, "1.5kg", "is not a value of type REAL"},
      {REAL, 4, "1e", "is not a value of type REAL"},
      {REAL, 4, " 1", "is not a value of type REAL"},
      {REAL, 4, "16#FF", "is not a value of type REAL"},
      {LREAL, 8, "1e400", "does not fit LREAL"},
      {LREAL, 8, "REAL#1.0", "is not a value of type LREAL"},
      {STRING, 4, "'abcd'", "value ''abcd'' does not fit STRING"},
      {STRING, 8, "abc", "'abc' is not a value of type STRING"},
      {STRING, 8, "'a'b'", "is not a value of type STRING"},
      {STRING, 8, "'a$'", "is not a value of type STRING"},
      {STRING, 8, "'$x'", "is not a value of type STRING"},
      {STRING, 8, "'$0'", "is not a value of type STRING"},
      {STRING, 8, "'a$00b'", "is not a value of type STRING"},
      {STRING, 8, "\"abc\"", "is not a value of type STRING"},
      {WSTRING, 4, "\"ab\"", "does not fit WSTRING"},
      {WSTRING, 8, "\"\xFF\"", "is not a value of type WSTRING"},
      {WSTRING, 8, "\"$00e\"", "is not a value of type WSTRING"},
      {WSTRING, 8, "\"$0000\"", "is not a value of type WSTRING"},
      {WSTRING, 8, "'ab'", "is not a value of type WSTRING"},
      {TIME, 8, "T#106751992d", "does not fit TIME"},
      {TIME, 8, "T#9223372036854775808us", "does not fit TIME"},
      {TIME, 8, "T#5x", "'T#5x' is not a value of type TIME"},
      {TIME, 8, "T#", "is not a value of type TIME"},
      {TIME, 8, "T#1s1h", "is not a value of type TIME"},
      {TIME, 8, "T#1s1s", "is not a value of type TIME"},
      {TIME, 8, "T#1.5s2ms", "is not a value of type TIME"},
      {TIME, 8, "T#1500", "is not a value of type TIME"},
      {TIME, 8, "T#1500ns", "is not a value of type TIME"},
      {TIME, 8, "T#0.0000001s", "is not a value of type TIME"},
      {TIME, 8, "D#5s", "is not a value of type TIME"},
      {DATE, 8, "2023-02-29", "'2023-02-29' is not a value of type DATE"},
      {DATE, 8, "D#2024-13-01", "is not a value of type DATE"},
      {DATE, 8, "D#2024-01-00", "is not a value of type DATE"},
      {DATE, 8, "D#65536-01-01", "is not a value of type DATE"},
      {DATE, 8, "D#2024-01-01x", "is not a value of type DATE"},
      {TOD, 8, "24:00", "'24:00' is not a value of type TIME_OF_DAY"},
      {TOD, 8, "TOD#12:60:00", "is not a value of type TIME_OF_DAY"},
      {TOD, 8, "TOD#12:00:00.1234", "is not a value of type TIME_OF_DAY"},
      {TOD, 8, "TOD#12", "is not a value of type TIME_OF_DAY"},
      {DT, 16, "DT#2024-01-01", "is not a value of type DATE_AND_TIME"},
      {DT, 16, "DT#2024-01-01 12:00:00", "is not a value of type DATE_AND_TIME"},
      {DT, 16, "DT#2024-02-30-12:00:00", "is not a value of type DATE_AND_TIME"},
      {STRUCT, 8, "1", "a value of type STRUCT (8 bytes) has no literal form"},
      {INT, 4, "1", "a value of type INT (4 bytes) has no literal form"},
      {99, 1, "1", "a value of type 99 (1 bytes) has no literal form"},
  };
  for (Error const& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ValueText::parse(c.type, c.size, c.text);
      ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ValueTextTest, ParsingIntoABufferLeavesItAloneOnFailure) {
  unsigned char buffer[2] = {0xAB, 0xCD};
  EXPECT_THROW(ValueText::parse(INT, "70000", buffer, sizeof buffer), std::invalid_argument);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[1], 0xCD);
  ValueText::parse(INT, "-2", buffer, sizeof buffer);
  EXPECT_EQ(buffer[0], 0xFE);
  EXPECT_EQ(buffer[1], 0xFF);
}

TEST(ValueTextTest, ValuesWithoutALiteralPrintAsTheirBytes) {
  struct Shape {
    int type;
    Bytes bytes;
    char const* text;
  };
  const Shape cases[] = {
      {STRUCT, {0x0A, 0xFF}, "16#0AFF"},
      {ARRAY, {1, 2, 3}, "16#010203"},
      {FB, {}, "16#"},
      {DINT, {1, 2}, "16#0102"},
      {99, {0x7F}, "16#7F"},
      {WSTRING, {'a', 0, 'b'}, "16#610062"},
      {DATE, le(date(2024, 13, 1), 8), "16#010DE80700000000"},
      {DATE, le(1ULL << 32 | date(2024, 1, 1), 8), "16#0101E80701000000"},
      {DATE, Bytes(4, 0), "16#00000000"},
      {TOD, le(tod(24, 0, 0, 0), 8), "16#0000000018000000"},
      {TOD, le(tod(0, 0, 0, 1000), 8), "16#E803000000000000"},
      {DT, concat(le(tod(0, 0, 60, 0), 8), le(date(2024, 1, 1), 8)), "16#00003C00000000000101E80700000000"},
  };
  for (Shape const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueText::format(c.type, c.bytes), c.text);
  }
  EXPECT_FALSE(ValueText::hasLiteral(STRUCT, 8));
  EXPECT_FALSE(ValueText::hasLiteral(INT, 4));
  EXPECT_TRUE(ValueText::hasLiteral(DATE, 4));
  EXPECT_EQ(ValueText::format(STRING, Bytes{'h', 'i'}), "'hi'") << "no terminator within the size";
  EXPECT_EQ(ValueText::format(STRING, Bytes{'h', 0, 'i'}), "'h'");
  EXPECT_EQ(ValueText::format(BOOL, Bytes{2}), "TRUE");
  EXPECT_EQ(ValueText::format(REAL, le(0x7FC00000, 4)), "nan");
  EXPECT_TRUE(std::isnan([] {
    float f;
    const Bytes b = ValueText::parse(REAL, 4, "NaN");
    std::memcpy(&f, b.data(), 4);
    return f;
  }()));
}

TEST(ValueTextTest, TypeNamesAreTheKeywords) {
  EXPECT_EQ(ValueText::typeName(BOOL), "BOOL");
  EXPECT_EQ(ValueText::typeName(WSTRING), "WSTRING");
  EXPECT_EQ(ValueText::typeName(ENUM), "ENUM");
  EXPECT_EQ(ValueText::typeName(TOD), "TIME_OF_DAY");
  EXPECT_EQ(ValueText::typeName(DT), "DATE_AND_TIME");
  EXPECT_EQ(ValueText::typeName(0), "0");
  EXPECT_EQ(ValueText::typeName(28), "28");
  EXPECT_EQ(ValueText::typeName(-1), "-1");
}

// Programs print a REAL with the context's formatFloat; a watch must show
// the same text.
TEST(ValueTextTest, RealsPrintAsTheRuntimeFormatsThem) {
  kivo::vm::testing::TestContext context;
  std::mt19937_64 random(7);
  std::vector<double> values = {0.0, -0.0, 1.0 / 3, 123456789.0, 1e-30, 1e30, 3.4028234e38, 1e-45,
                                std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, 8);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 120) - 60));
  }
  char buf[512];
  for (double d : values) {
    SCOPED_TRACE(d);
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    EXPECT_EQ(ValueText::format(LREAL, le(bits, 8)), std::string(buf, context.formatFloat(buf, d)));
    const auto f = static_cast<float>(d);
    std::uint32_t narrow;
    std::memcpy(&narrow, &f, 4);
    EXPECT_EQ(ValueText::format(REAL, le(narrow, 4)), std::string(buf, context.formatFloat(buf, f)));
  }
}

// A random value of each type with a literal; parse(format(x)) must give x.
class RoundTrip {
public:
  explicit RoundTrip(std::uint64_t seed) : random_(seed) {}

  Bytes value(int type, std::size_t size) {
    switch (type) {
      case BOOL: return {static_cast<unsigned char>(random_() % 2)};
      case STRING: {
        Bytes b(size, 0);
        const std::size_t length = random_() % size;
        for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(1 + random_() % 255);
        return b;
      }
      case WSTRING: {
        Bytes b(size, 0);
        const std::size_t length = random_() % (size / 2);
        for (std::size_t i = 0; i < length; ++i) {
          const auto unit = 1 + random_() % 0xFFFF;  // lone surrogates too
          b[2 * i] = static_cast<unsigned char>(unit);
          b[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
        }
        return b;
      }
      case DATE: return le(aDate(), size);
      case TOD: return le(aTod(), 8);
      case DT: return concat(le(aTod(), 8), le(aDate(), 8));
      default: return le(edge(size), size);
    }
  }

private:
  // Often an extreme of the width, otherwise anything.
  std::uint64_t edge(std::size_t size) {
    static constexpr std::uint64_t kEdges[] = {0, 1, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL,
                                               0xFFFFFFFFFFFFFFFFULL};
    const std::uint64_t v = random_() % 4 == 0 ? kEdges[random_() % 5] : random_();
    const auto bits = 8 * size;
    if (bits >= 64) return v;
    return (v >> (64 - bits) & 1 ? v | ~std::uint64_t{0} << (bits - 1) : v) & ((std::uint64_t{1} << bits) - 1);
  }

  std::uint64_t aDate() {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const auto year = static_cast<unsigned>(random_() % 65536);
    const auto month = static_cast<unsigned>(1 + random_() % 12);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return date(year, month, 1 + random_() % days);
  }

  std::uint64_t aTod() { return tod(random_() % 24, random_() % 60, random_() % 60, random_() % 1000); }

  std::mt19937_64 random_;
};

TEST(ValueTextTest, EveryValueReadsBackFromItsText) {
  struct Shape {
    int type;
    std::size_t size;
  };
  const Shape shapes[] = {{BOOL, 1},  {SINT, 1},  {INT, 2},     {DINT, 4},    {LINT, 8},  {USINT, 1}, {UINT, 2},
                          {UDINT, 4}, {ULINT, 8}, {BYTE, 1},    {WORD, 2},    {DWORD, 4}, {LWORD, 8}, {ENUM, 1},
                          {ENUM, 2},  {ENUM, 4},  {ENUM, 8},    {STRING, 1},  {STRING, 2}, {STRING, 81},
                          {WSTRING, 2}, {WSTRING, 4}, {WSTRING, 162}, {TIME, 8}, {DATE, 4}, {DATE, 8},
                          {TOD, 8},   {DT, 16}};
  RoundTrip make(2024);
  for (Shape const& shape : shapes) {
    SCOPED_TRACE(ValueText::typeName(shape.type) + " of " + std::to_string(shape.size));
    for (int i = 0; i < 500; ++i) {
      const Bytes value = make.value(shape.type, shape.size);
      const std::string text = ValueText::format(shape.type, value);
      Bytes back;
      ASSERT_NO_THROW(back = ValueText::parse(shape.type, shape.size, text)) << text;
      ASSERT_EQ(back, value) << text;
    }
  }
}

// The runtime prints a REAL with 6 and an LREAL with 15 significant
// digits: such values read back exactly, and any value's text is stable.
TEST(ValueTextTest, RealsReadBackFromTheirText) {
  std::mt19937_64 random(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string digits = std::to_string(random() % 1000000);
    const std::string text = digits + "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    SCOPED_TRACE(text);
    const Bytes real = ValueText::parse(REAL, 4, text);
    EXPECT_EQ(ValueText::parse(REAL, 4, ValueText::format(REAL, real)), real);
    const Bytes lreal = ValueText::parse(LREAL, 8, text);
    EXPECT_EQ(ValueText::parse(LREAL, 8, ValueText::format(LREAL, lreal)), lreal);

    for (std::size_t size : {4u, 8u}) {
      const int type = size == 4 ? REAL : LREAL;
      Bytes any = le(random(), size);
      const std::string once = ValueText::format(type, any);
      if (once.find_first_of("ni") != std::string::npos) continue;
      EXPECT_EQ(ValueText::format(type, ValueText::parse(type, size, once)), once);
    }
  }
}

}  // namespace
