#include <kivo/vm/ValueLiteral.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::vm::ValueLayout;
using kivo::vm::ValueLiteral;

constexpr int kBool = 1, kInt = 3, kUint = 7, kReal = 10, kString = 12, kEnum = 23;

ValueLayout leaf(std::string name, int type, std::size_t offset, std::size_t size) {
  ValueLayout l;
  l.name = std::move(name);
  l.dataType = type;
  l.offset = offset;
  l.size = size;
  return l;
}

ValueLayout node(std::string name, std::size_t offset, std::size_t size, std::vector<ValueLayout> members) {
  ValueLayout l;
  l.name = std::move(name);
  l.offset = offset;
  l.size = size;
  l.members = std::move(members);
  return l;
}

// TYPE Motor : STRUCT speed : REAL; running : BOOL; level : UINT; END_STRUCT
ValueLayout motor(std::size_t at, std::string name = "motor") {
  return node(std::move(name), at, 8, {leaf("speed", kReal, at, 4), leaf("running", kBool, at + 4, 1), leaf("level", kUint, at + 6, 2)});
}

ValueLayout ints(std::size_t at, int count) {
  std::vector<ValueLayout> elements;
  for (int i = 0; i < count; ++i) elements.push_back(leaf("[" + std::to_string(i) + "]", kInt, at + 2 * i, 2));
  return node("history", at, 2 * count, elements);
}

// A structure with an enumeration, a string and an array of structures,
// laid out from offset 100 of its memory: offsets are the memory's.
ValueLayout plant() {
  ValueLayout mode = leaf("mode", kEnum, 100, 2);
  mode.enumerators = {{"Off", 0}, {"Manual", 1}, {"Auto", 5}};
  return node("plant", 100, 28,
              {mode, leaf("tag", kString, 102, 6), node("motors", 108, 16, {motor(108, "[0]"), motor(116, "[1]")}),
               ints(124, 2)});
}

template <class T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST(ValueLiteralTest, PrintsStructuresArraysAndEnumerationsAsLiterals) {
  std::vector<unsigned char> m(8, 0);
  put(m, 0, 1.5f);
  m[4] = 1;
  put<std::uint16_t>(m, 6, 750);
  EXPECT_EQ(ValueLiteral::format(motor(0), m.data()), "(speed := 1.5, running := TRUE, level := 750)");

  std::vector<unsigned char> h(8, 0);
  put<std::int16_t>(h, 2, -3);
  EXPECT_EQ(ValueLiteral::format(ints(0, 4), h.data()), "[0, -3, 0, 0]");

  std::vector<unsigned char> p(28, 0);
  put<std::int16_t>(p, 0, 5);
  std::memcpy(p.data() + 2, "ab", 3);
  put(p, 16, 2.0f);
  put<std::int16_t>(p, 26, 7);
  EXPECT_EQ(ValueLiteral::format(plant(), p.data()),
            "(mode := Auto, tag := 'ab', motors := [(speed := 0.0, running := FALSE, level := 0), "
            "(speed := 2.0, running := FALSE, level := 0)], history := [0, 7])");
  put<std::int16_t>(p, 0, 3);  // no enumerator has it
  EXPECT_EQ(ValueLiteral::format(plant(), p.data()).substr(0, 12), "(mode := 3, ");
}

TEST(ValueLiteralTest, ReadsWhatItPrintsAndWhatPeopleWrite) {
  const ValueLayout layout = plant();
  std::vector<unsigned char> start(28, 0);
  put(start, 8, 9.0f);  // motors[0].speed, left alone by most rows
  const struct {
    const char* name;
    const char* text;
    const char* printed;
  } rows[] = {
      {"everything", "(mode := Manual, tag := 'x,y', motors := [(speed := 1.0, running := TRUE, level := 2), (speed := 3.0, running := FALSE, level := 4)], history := [5, 6])",
       "(mode := Manual, tag := 'x,y', motors := [(speed := 1.0, running := TRUE, level := 2), (speed := 3.0, running := FALSE, level := 4)], history := [5, 6])"},
      {"some members, any order and case",
       "( HISTORY := [1] , Mode := AUTO )",
       "(mode := Auto, tag := '', motors := [(speed := 9.0, running := FALSE, level := 0), (speed := 0.0, running := FALSE, level := 0)], history := [1, 0])"},
      {"a repeat count and a typed enumerator", "(history := [2(-4)], mode := MODE#Off, tag := '$'))')",
       "(mode := Off, tag := '$'))', motors := [(speed := 9.0, running := FALSE, level := 0), (speed := 0.0, running := FALSE, level := 0)], history := [-4, -4])"},
      {"empty lists change nothing", "(motors := [], history := [])",
       "(mode := Off, tag := '', motors := [(speed := 9.0, running := FALSE, level := 0), (speed := 0.0, running := FALSE, level := 0)], history := [0, 0])"},
      {"an enumeration by number", "(mode := 5)",
       "(mode := Auto, tag := '', motors := [(speed := 9.0, running := FALSE, level := 0), (speed := 0.0, running := FALSE, level := 0)], history := [0, 0])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> value = start;
    ValueLiteral::parse(layout, row.text, value.data());
    const std::string printed = ValueLiteral::format(layout, value.data());
    EXPECT_EQ(printed, row.printed);
    std::vector<unsigned char> again = start;
    ValueLiteral::parse(layout, printed, again.data());
    EXPECT_EQ(again, value);
  }
}

TEST(ValueLiteralTest, RefusesWhatDoesNotFitAndKeepsTheValue) {
  const ValueLayout layout = plant();
  const struct {
    const char* text;
    const char* says;
  } rows[] = {
      {"(speed := 1.0)", "no member 'speed'"},
      {"(mode := Auto, mode := Off)", "member 'mode' given twice"},
      {"(history := [1, 2, 3])", "more elements than the array's 2"},
      {"(history := [3(0)])", "more elements than the array's 2"},
      {"(history := [0(1)])", "more elements"},
      {"(history := [1 2])", "'1 2' is not a value of type INT"},
      {"(mode = Auto)", "expected ':='"},
      {"(mode := Sideways)", "is not a value of type ENUM"},
      {"(tag := 'longer than five')", "does not fit"},
      {"(motors := [(level := 70000)])", "does not fit UINT"},
      {"(mode := Auto) trailing", "unexpected text after the value"},
      {"[1, 2]", "expected '('"},
      {"(mode := )", "expected a value"},
      {"(", "expected a member name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<unsigned char> value(28, 0x11);
    try {
      ValueLiteral::parse(layout, row.text, value.data());
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(value, std::vector<unsigned char>(28, 0x11));
  }
}

TEST(ValueLiteralTest, ElementaryLayoutsReadAndPrintAsValueText) {
  std::vector<unsigned char> v(2, 0);
  ValueLiteral::parse(leaf("x", kInt, 0, 2), "INT#-7", v.data());
  EXPECT_EQ(ValueLiteral::format(leaf("x", kInt, 0, 2), v.data()), "-7");
}

}  // namespace
