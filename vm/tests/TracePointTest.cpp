#include <kivo/vm/TracePoint.h>

#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/SymbolManager.h>

#include "ImageFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::imagegen;

// One global of every type that has a text form, and some that have none,
// each in its own 8 bytes (STRING: 16).
struct Values {
  Values() : context(stack.data(), stack.size()) {
    UnitSpec u;
    u.name = "Values";
    const std::pair<const char*, DataType> types[] = {
        {"b", DataType::BOOL},   {"s", DataType::SINT},    {"us", DataType::USINT}, {"by", DataType::BYTE},
        {"i", DataType::INT},    {"ui", DataType::UINT},   {"w", DataType::WORD},   {"d", DataType::DINT},
        {"ud", DataType::UDINT}, {"dw", DataType::DWORD},  {"l", DataType::LINT},   {"ul", DataType::ULINT},
        {"lw", DataType::LWORD}, {"r", DataType::REAL},    {"lr", DataType::LREAL}, {"e", DataType::ENUM},
        {"t", DataType::TIME},   {"dt", DataType::DATE},   {"str", DataType::STRING}};
    std::uint32_t offset = 0;
    for (const auto& [name, type] : types) {
      const std::uint32_t size = type == DataType::STRING ? 16 : widthOf(type);
      u.globals.push_back(scalar(name, type, size, globalAddress(offset), Access::Global));
      offsets[name] = offset;
      offset += type == DataType::STRING ? 16 : 8;
    }
    u.globalMem = Bytes(offset, 0);
    unit = kivo::vm::test::loadSpec(u);
    symbols.attach(*unit, {});
    context.setUnit(unit.get());
    context.setSymbolManager(&symbols);
  }
  ~Values() { symbols.dettach(); }

  static std::uint32_t widthOf(DataType t) {
    switch (t) {
      case DataType::BOOL: case DataType::SINT: case DataType::USINT: case DataType::BYTE: return 1;
      case DataType::INT: case DataType::UINT: case DataType::WORD: return 2;
      case DataType::DINT: case DataType::UDINT: case DataType::DWORD: case DataType::REAL:
      case DataType::ENUM: case DataType::DATE: return 4;
      default: return 8;
    }
  }

  template <class T>
  void set(const std::string& name, T value) {
    std::memcpy(unit->globalMem().data() + offsets.at(name), &value, sizeof value);
  }
  std::string text(const std::string& name) {
    return TracePoint::readSymbolValue(symbols.find("." + name), context);
  }
  std::string message(const std::string& tmpl) {
    TracePoint tp("Main", 1, "", 0, "", tmpl, 0);
    tp.init(context);
    return tp.getMessage(context);
  }

  std::map<std::string, std::uint32_t> offsets;
  kivo::vm::test::UnitPtr unit;
  SymbolManager symbols;
  std::vector<unsigned char> stack = std::vector<unsigned char>(64);
  DebuggerContext context;
};

TEST(TracePointTest, PouNameIsTheTextBeforeTheFirstDot) {
  const struct {
    const char* given;
    const char* kept;
  } rows[] = {{"Main", "Main"}, {"Main.sub", "Main"}, {"A.b.c", "A"}, {".x", ""}, {"", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(BreakPoint(row.given, 3, "", 0, "").funcName(), row.kept);
    EXPECT_EQ(TracePoint(row.given, 3, "", 0, "", "m", 0).funcName(), row.kept);
  }
  const TracePoint tp("Main", 7, ".a", 4, "2", "msg", 250);
  EXPECT_EQ(tp.line(), 7);
  EXPECT_EQ(tp.op1(), ".a");
  EXPECT_EQ(tp.op(), 4);
  EXPECT_EQ(tp.op2(), "2");
  EXPECT_EQ(tp.message(), "msg");
  EXPECT_EQ(tp.cycle(), 250);
}

TEST(TracePointTest, TemplateNumbersItsPlaceholders) {
  Values v;
  const struct {
    const char* message;
    const char* prepared;
  } rows[] = {
      {"Counter $Main.cnt at $Main.t ms", "Counter $0 at $1 ms"},
      {"value $Main.x", "value $0"},
      {"no placeholders, 100%", "no placeholders, 100%"},
      {"tab\t$a\tline\n$b\rend", "tab\t$0\tline\n$1\rend"},
      {"$a$b c", "$0$1 c"},
      {"ends in $", "ends in $0"},
      {"lone $ sign", "lone $0 sign"},
      {"punctuation $a, $b.", "punctuation $0 $1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    TracePoint tp("Main", 1, "", 0, "", row.message, 0);
    tp.init(v.context);
    EXPECT_EQ(tp.preparedTemplate(), row.prepared);
  }
}

TEST(TracePointTest, MessageCarriesTheCurrentValues) {
  Values v;
  v.set<std::int32_t>("d", 7);
  v.set<std::int16_t>("i", -12);
  const struct {
    const char* message;
    const char* text;
  } rows[] = {
      {"d=$.d i=$.i", "d=7 i=-12"},
      {"at the end $.d", "at the end 7"},
      {"$.d\t$.i\n", "7\t-12\n"},
      {"without placeholders", "without placeholders"},
      // A placeholder that does not resolve keeps its place as empty text.
      {"a=$.none b=$.d c=$.i", "a= b=7 c=-12"},
      {"$.d$.i", "-12"},        // the name cut short by "$" is dropped
      {"$ $.d $", " 7 "},       // markers without a name
      {"x=$.none", "x=$.none"},  // nothing resolves: the message as sent
      {"s=$.str d=$.d", "s= d=7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(v.message(row.message), row.text);
  }
  // Values are read when the message is built, not when it is prepared.
  TracePoint tp("Main", 1, "", 0, "", "d=$.d", 0);
  tp.init(v.context);
  v.set<std::int32_t>("d", 8);
  EXPECT_EQ(tp.getMessage(v.context), "d=8");
  const TracePoint copy = tp;
  EXPECT_EQ(copy.getMessage(v.context), "d=8");
}

TEST(TracePointTest, ValuesFormatByTheirDataType) {
  Values v;
  v.set<std::uint8_t>("b", 1);
  v.set<std::int8_t>("s", -5);
  v.set<std::uint8_t>("us", 200);
  v.set<std::uint8_t>("by", 65);
  v.set<std::int16_t>("i", -32768);
  v.set<std::uint16_t>("ui", 65535);
  v.set<std::uint16_t>("w", 4660);
  v.set<std::int32_t>("d", -2147483647 - 1);
  v.set<std::uint32_t>("ud", 4000000000u);
  v.set<std::uint32_t>("dw", 1);
  v.set<std::int64_t>("l", std::numeric_limits<std::int64_t>::min());
  v.set<std::uint64_t>("ul", std::numeric_limits<std::uint64_t>::max());
  v.set<std::uint64_t>("lw", 10);
  v.set<std::int32_t>("e", 2);
  v.set<std::int64_t>("t", 5000);
  v.set<std::uint32_t>("dt", 100);
  std::memcpy(v.unit->globalMem().data() + v.offsets.at("str"), "text", 5);
  const struct {
    const char* name;
    const char* text;
  } rows[] = {
      {"b", "1"},
      {"s", "-5"},
      {"us", "200"},
      {"by", "65"},
      {"i", "-32768"},
      {"ui", "65535"},
      {"w", "4660"},
      {"d", "-2147483648"},
      {"ud", "4000000000"},
      {"dw", "1"},
      {"l", "-9223372036854775808"},
      {"ul", "18446744073709551615"},
      {"lw", "10"},
      {"e", "2"},
      {"t", ""},
      {"dt", ""},
      {"str", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(v.text(row.name), row.text);
  }
  v.set<std::uint8_t>("b", 0);
  EXPECT_EQ(v.text("b"), "0");

  const struct {
    float real;
    const char* text;
  } reals[] = {{1234567.0f, "1.23457e+06"}, {0.5f, "0.5"},     {-2.25f, "-2.25"}, {100000.0f, "100000"},
               {0.0001f, "0.0001"},         {0.00001f, "1e-05"}, {0.0f, "0"},       {3.0f, "3"}};
  for (const auto& row : reals) {
    SCOPED_TRACE(row.text);
    v.set<float>("r", row.real);
    EXPECT_EQ(v.text("r"), row.text);
  }
  v.set<double>("lr", 0.1);
  EXPECT_EQ(v.text("lr"), "0.1");
  v.set<double>("lr", -123456789.0);
  EXPECT_EQ(v.text("lr"), "-1.23457e+08");

  EXPECT_EQ(TracePoint::readSymbolValue(nullptr, v.context), "");
  EXPECT_EQ(TracePoint::toString(0), "0");
  EXPECT_EQ(TracePoint::toString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(TracePointTest, RateLimitFiresOncePerInterval) {
  TracePoint limited("Main", 1, "", 0, "", "m", 100);
  // Reached every 10 ms: once, then not until more than 100 ms later.
  std::vector<std::int64_t> fired;
  for (std::int64_t now = 5000; now <= 5250; now += 10)
    if (limited.update(now)) fired.push_back(now);
  EXPECT_EQ(fired, (std::vector<std::int64_t>{5000, 5110, 5220}));

  // The first reach fires even right at the clock's origin.
  TracePoint early("Main", 1, "", 0, "", "m", 100);
  EXPECT_TRUE(early.update(3));
  EXPECT_FALSE(early.update(103));
  EXPECT_TRUE(early.update(104));

  TracePoint unlimited("Main", 1, "", 0, "", "m", 0);
  EXPECT_TRUE(unlimited.update(1));
  EXPECT_TRUE(unlimited.update(1));
  EXPECT_TRUE(unlimited.update());
  TracePoint onTheClock("Main", 1, "", 0, "", "m", 60000);
  EXPECT_TRUE(onTheClock.update());
  EXPECT_FALSE(onTheClock.update());
}

}  // namespace
