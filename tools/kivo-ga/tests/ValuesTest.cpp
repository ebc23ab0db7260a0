#include "Values.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::ga::tool::formatValue;
using kivo::ga::tool::parseValue;
using Bytes = std::vector<unsigned char>;

struct RoundTrip {
  KivoGaVariable_DataType type;
  const char* text;       // parsed
  Bytes bytes;            // what it writes
  const char* formatted;  // how those bytes print
};

TEST(ValuesTest, TextsBecomeTheBytesOfTheirTypeAndPrintBack) {
  const RoundTrip cases[] = {
      {KivoGaType_BOOL, "true", {1}, "TRUE"},
      {KivoGaType_BOOL, "0", {0}, "FALSE"},
      {KivoGaType_SINT, "-128", {0x80}, "-128"},
      {KivoGaType_INT, "-2", {0xFE, 0xFF}, "-2"},
      {KivoGaType_DINT, "16#7FFF_FFFF", {0xFF, 0xFF, 0xFF, 0x7F}, "2147483647"},
      {KivoGaType_LINT, "-9223372036854775808", {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808"},
      {KivoGaType_USINT, "255", {0xFF}, "255"},
      {KivoGaType_WORD, "2#1010", {10, 0}, "10"},
      {KivoGaType_ULINT, "18446744073709551615", Bytes(8, 0xFF), "18446744073709551615"},
      {KivoGaType_REAL, "1.5", {0, 0, 0xC0, 0x3F}, "1.5"},
      {KivoGaType_LREAL, "-0.1", {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF}, "-0.1"},
      {KivoGaType_STRING, "abc", {'a', 'b', 'c', 0, 0}, "abc"},
      {KivoGaType_WSTRING, "\xC3\xA9\xF0\x9F\x98\x80", {0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xC3\xA9\xF0\x9F\x98\x80"},
      {KivoGaType_ENUM, "1", {1, 0, 0, 0}, "1"},
      {KivoGaType_TIME, "T#1m1s5ms", {0xC8, 0xDC, 0xA2, 0x03, 0, 0, 0, 0}, "T#1m1s5ms"},
      {KivoGaType_TIME, "-1500", {0x24, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "T#-1ms500us"},
      {KivoGaType_TIME, "t#0s", Bytes(8, 0), "T#0s"},
      {KivoGaType_DATE, "D#2024-03-15", {15, 3, 0xE8, 0x07, 0, 0, 0, 0}, "D#2024-03-15"},
      {KivoGaType_DATE, "2024-02-29", {29, 2, 0xE8, 0x07}, "D#2024-02-29"},
      {KivoGaType_TIME_OF_DAY, "TOD#13:45:30.25", {0xFA, 0, 30, 45, 13, 0, 0, 0}, "TOD#13:45:30.250"},
      {KivoGaType_DATE_AND_TIME, "DT#2024-03-15-13:45", {0, 0, 0, 45, 13, 0, 0, 0, 15, 3, 0xE8, 0x07, 0, 0, 0, 0},
       "DT#2024-03-15-13:45:00.000"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes written = parseValue(c.type, static_cast<std::uint32_t>(c.bytes.size()), c.text);
    EXPECT_EQ(written, c.bytes);
    EXPECT_EQ(formatValue(c.type, written), c.formatted);
  }
}

TEST(ValuesTest, ValuesThatDoNotFitAreErrorsNamingValueAndType) {
  struct Case {
    KivoGaVariable_DataType type;
    std::uint32_t size;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {KivoGaType_SINT, 1, "128", "value '128' does not fit SINT"},
      {KivoGaType_USINT, 1, "-1", "value '-1' does not fit USINT"},
      {KivoGaType_INT, 2, "12x", "'12x' is not a value of type INT"},
      {KivoGaType_LINT, 8, "9223372036854775808", "does not fit LINT"},
      {KivoGaType_ULINT, 8, "18446744073709551616", "does not fit ULINT"},
      {KivoGaType_BOOL, 1, "yes", "not a value of type BOOL"},
      {KivoGaType_REAL, 4, "1e39", "value '1e39' does not fit REAL"},
      {KivoGaType_LREAL, 8, "1e400", "does not fit LREAL"},
      {KivoGaType_STRING, 4, "abcd", "value 'abcd' does not fit STRING"},
      {KivoGaType_WSTRING, 4, "ab", "does not fit WSTRING"},
      {KivoGaType_WSTRING, 8, "\xFF", "not a value of type WSTRING"},
      {KivoGaType_DATE, 8, "2023-02-29", "not a value of type DATE"},
      {KivoGaType_TIME_OF_DAY, 8, "24:00", "not a value of type TIME_OF_DAY"},
      {KivoGaType_TIME, 8, "T#106751992d", "does not fit TIME"},
      {KivoGaType_TIME, 8, "T#5x", "not a value of type TIME"},
      {KivoGaType_DINT, 4, "", "not a value of type DINT"},
      {KivoGaType_STRUCT, 8, "1", "STRUCT (8 bytes) cannot be written"},
      {KivoGaType_INT, 4, "1", "INT (4 bytes) cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseValue(c.type, c.size, c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ValuesTest, UnknownShapesPrintAsTheirBytes) {
  EXPECT_EQ(formatValue(KivoGaType_STRUCT, Bytes{0x0A, 0xFF}), "16#0AFF");
  EXPECT_EQ(formatValue(KivoGaType_DINT, Bytes{1, 2}), "16#0102");
  EXPECT_EQ(formatValue(99, Bytes{}), "16#");
  EXPECT_EQ(formatValue(KivoGaType_STRING, Bytes{'h', 'i'}), "hi") << "no terminator within the size";
  EXPECT_EQ(formatValue(KivoGaType_WSTRING, Bytes{0x00, 0xD8, 'a', 0}), "\xEF\xBF\xBD" "a") << "a lone surrogate";
}

}  // namespace
