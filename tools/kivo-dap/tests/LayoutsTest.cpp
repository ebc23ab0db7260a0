// The layouts the variables view is built from, on declarations made by
// hand: what compiled images hold, and what a damaged image could claim.
#include "Layouts.h"

#include <kivo/vm/Callable.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/ValueLiteral.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kivo::dap::Layouts;
using kivo::vm::Access;
using kivo::vm::DataType;
using kivo::vm::Parameter;
using kivo::vm::ValueLayout;

Parameter* make(DataType type, const char* name, std::uint32_t size, std::uint32_t offset, const char* typeName = "",
                Access access = Access::Local) {
  return new Parameter(type, access, name, typeName, size, offset);
}

/// TYPE Point : STRUCT x : INT; y : INT; END_STRUCT; and FUNCTION_BLOCK
/// Counter with step (input), total (output) and a temporary.
class LayoutsTest : public ::testing::Test {
protected:
  LayoutsTest() : unit_("u", 1) {
    Parameter* point = make(DataType::STRUCT, "Point", 4, 0);
    point->members = {make(DataType::INT, "x", 2, 0), make(DataType::INT, "y", 2, 2)};
    unit_.types()["Point"] = point;
    auto counter = std::make_unique<kivo::vm::Function>("Counter", 4, 8);
    counter->parameters() = {make(DataType::INT, "step", 2, 0, "", Access::Input),
                             make(DataType::INT, "total", 2, 2, "", Access::Output),
                             make(DataType::INT, "scratch", 2, 8, "", Access::Temp)};
    unit_.callables()["Counter"] = counter.release();
  }

  static std::string format(const ValueLayout& l, const std::vector<unsigned char>& bytes) {
    return kivo::vm::ValueLiteral::format(l, bytes.data());
  }

  kivo::vm::Unit unit_;
};

std::vector<unsigned char> ints(std::initializer_list<std::int16_t> values) {
  std::vector<unsigned char> bytes(values.size() * 2);
  std::size_t at = 0;
  for (std::int16_t v : values) {
    std::memcpy(bytes.data() + at, &v, 2);
    at += 2;
  }
  return bytes;
}

TEST_F(LayoutsTest, NamesMembersElementsAndResolvedTypes) {
  struct Case {
    const char* what;
    std::unique_ptr<Parameter> declaration;
    std::vector<unsigned char> bytes;
    std::vector<std::string> members;
    std::string literal;
    std::string type;
  };
  std::vector<Case> cases;
  cases.push_back({"a named structure", std::unique_ptr<Parameter>(make(DataType::UDT, "pos", 4, 0, "Point")),
                   ints({3, -4}), {"x", "y"}, "(x := 3, y := -4)", "Point"});
  {
    auto a = std::unique_ptr<Parameter>(make(DataType::ARRAY, "m", 8, 0));
    a->members = {make(DataType::INT, "", 2, 0)};
    a->dimensions = {{1, 2}, {0, 1}};
    cases.push_back({"a two-dimensional array", std::move(a), ints({1, 2, 3, 4}), {"[1,0]", "[1,1]", "[2,0]", "[2,1]"},
                     "[1, 2, 3, 4]", "ARRAY[1..2,0..1] OF INT"});
  }
  cases.push_back({"an instance: its members, not its temporaries",
                   std::unique_ptr<Parameter>(make(DataType::FB, "counter", 4, 0, "Counter")), ints({2, 10}),
                   {"step", "total"}, "(step := 2, total := 10)", "Counter"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ValueLayout l = Layouts(unit_).of(*c.declaration, 0, c.declaration->name);
    std::vector<std::string> names;
    for (const ValueLayout& m : l.members) names.push_back(m.name);
    EXPECT_EQ(names, c.members);
    EXPECT_EQ(format(l, c.bytes), c.literal);
    EXPECT_EQ(kivo::dap::typeText(*c.declaration), c.type);
  }
}

TEST_F(LayoutsTest, LeavesOutWhatLiesOutsideTheBytesRead) {
  // A structure of 4 bytes whose image puts a member at 3 and one at 2^32-1,
  // and an array that claims more elements than its size holds.
  auto s = std::unique_ptr<Parameter>(make(DataType::STRUCT, "s", 4, 0));
  s->members = {make(DataType::INT, "x", 2, 0), make(DataType::INT, "torn", 2, 3),
                make(DataType::INT, "far", 2, 0xFFFFFFFFu)};
  const ValueLayout l = Layouts(unit_).of(*s, 0, "s");
  ASSERT_EQ(l.members.size(), 1u);
  EXPECT_EQ(l.members[0].name, "x");

  auto a = std::unique_ptr<Parameter>(make(DataType::ARRAY, "a", 6, 0));
  a->members = {make(DataType::INT, "", 2, 0)};
  a->dimensions = {{0, 99}};
  EXPECT_EQ(Layouts(unit_).of(*a, 0, "a").members.size(), 3u);

  // A named type larger than the variable that has it.
  auto small = std::unique_ptr<Parameter>(make(DataType::UDT, "p", 2, 0, "Point"));
  const ValueLayout p = Layouts(unit_).of(*small, 0, "p");
  for (const ValueLayout& m : p.members) EXPECT_LE(m.offset + m.size, 2u) << m.name;
  EXPECT_FALSE(format(p, ints({7})).empty());
}

TEST_F(LayoutsTest, ListsAtMostSoManyElementsOfAHugeArray) {
  auto a = std::unique_ptr<Parameter>(make(DataType::ARRAY, "big", 2000000, 0));
  a->members = {make(DataType::INT, "", 2, 0)};
  a->dimensions = {{0, 999999}};
  const ValueLayout l = Layouts(unit_).of(*a, 0, "big");
  ASSERT_EQ(l.members.size(), kivo::dap::kMaxElements);
  EXPECT_EQ(l.members.back().name, "[999]");
}

}  // namespace
