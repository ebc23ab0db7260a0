#include <kivo/vm/Variable.h>

#include <kivo/vm/Action.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace kivo::vm;

static_assert(!std::is_copy_constructible_v<Unit> && !std::is_copy_assignable_v<Unit>);
static_assert(!std::is_copy_constructible_v<Variable> && !std::is_copy_assignable_v<Variable>);
static_assert(!std::is_copy_constructible_v<VirtualMachine> &&
              !std::is_copy_assignable_v<VirtualMachine>);
static_assert(!std::is_polymorphic_v<Parameter>);
static_assert(std::has_virtual_destructor_v<Callable> && std::has_virtual_destructor_v<Unit> &&
              std::has_virtual_destructor_v<Variable>);

constexpr unsigned kSection = 2147483647u;

Parameter* decl(const char* name, DataType type, unsigned size, unsigned offset,
                Access access = Access::Local, const char* typeName = "") {
  return new Parameter(type, access, name, typeName, size, offset);
}

// Owns a variable list the way a unit or a program instance does.
struct Tree {
  std::vector<Variable*> list;
  ~Tree() {
    for (Variable* v : list) delete v;
  }
};

TEST(ModelTest, StackParametersAreAccessOneAndSixToTen) {
  for (unsigned value = 0; value <= 13; ++value) {
    SCOPED_TRACE(value);
    const bool expected = value == 1 || (value >= 6 && value <= 10);
    EXPECT_EQ(Unit::isStackParameter(static_cast<Access>(value)), expected);
  }
}

TEST(ModelTest, AlignRoundsUpToTheAlignment) {
  struct Row {
    unsigned alignment;
    unsigned n;
    unsigned expected;
  };
  const Row rows[] = {{8, 13, 16}, {8, 16, 16}, {8, 0, 0},  {8, 1, 8},
                      {1, 13, 13}, {4, 7, 8},   {0, 13, 13}, {3, 7, 9}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.alignment) + " " + std::to_string(row.n));
    Unit unit("U", 4);
    unit.setAlign(row.alignment);
    EXPECT_EQ(unit.align(row.n), row.expected);
  }
}

TEST(ModelTest, UnitDefaults) {
  Unit unit("Name", 4);
  EXPECT_EQ(unit.name(), "Name");
  EXPECT_EQ(unit.version(), 4u);
  EXPECT_TRUE(unit.debug());
  EXPECT_FALSE(unit.hasAllInfo());
  EXPECT_TRUE(unit.memProtection());
  EXPECT_EQ(unit.align(), 1u);
  EXPECT_TRUE(unit.file().empty());
  EXPECT_TRUE(unit.nativeLib().empty());
  EXPECT_TRUE(unit.callables().empty() && unit.types().empty() && unit.global().empty());
  EXPECT_TRUE(unit.globalMem().empty() && unit.globalMemPersist().empty());
  EXPECT_TRUE(unit.globalVars().empty() && unit.globalVarsPersist().empty());
}

TEST(ModelTest, VariableConstructorStartsAtTheTop) {
  Variable v(DataType::INT, Access::Global, "x", 12, kSection, 2, "attr");
  EXPECT_EQ(v.offset(), 12u);
  EXPECT_EQ(v.linearOffset(), 12u);
  EXPECT_EQ(v.memorySection(), kSection);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.attribute(), "attr");
  EXPECT_EQ(v.index(), 0u);
  EXPECT_EQ(v.parent(), nullptr);
  EXPECT_TRUE(v.variables().empty() && v.dimensions().empty());
  v.setName("P.x");
  EXPECT_EQ(v.name(), "P.x");
}

TEST(ModelTest, StructMembersKeepRelativeOffsets) {
  std::unique_ptr<Parameter> s(decl("s", DataType::STRUCT, 6, 0));
  s->members = {decl("a", DataType::DINT, 4, 0), decl("b", DataType::INT, 2, 4)};
  Unit unit("U", 4);
  Tree tree;
  Variable::copyParams(&unit, s.get(), tree.list, 20, kSection, nullptr, 7, true);
  ASSERT_EQ(tree.list.size(), 1u);
  const Variable& v = *tree.list[0];
  EXPECT_EQ(v.offset(), 20u);
  EXPECT_EQ(v.index(), 7u);
  ASSERT_EQ(v.variables().size(), 2u);
  struct Row {
    const char* name;
    unsigned offset;
    unsigned index;
  };
  const Row rows[] = {{"a", 0, 0}, {"b", 4, 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].name);
    const Variable& m = *v.variables()[i];
    EXPECT_EQ(m.name(), rows[i].name);
    EXPECT_EQ(m.offset(), rows[i].offset);
    EXPECT_EQ(m.index(), rows[i].index);
    EXPECT_EQ(m.memorySection(), kSection);
    EXPECT_EQ(m.parent(), &v);
  }
}

TEST(ModelTest, NestedFalseBuildsOnlyTheTop) {
  std::unique_ptr<Parameter> s(decl("s", DataType::STRUCT, 4, 0));
  s->members = {decl("a", DataType::DINT, 4, 0)};
  Tree tree;
  Variable::copyParams(nullptr, s.get(), tree.list, 0, 0, nullptr, 0, false);
  ASSERT_EQ(tree.list.size(), 1u);
  EXPECT_TRUE(tree.list[0]->variables().empty());
}

TEST(ModelTest, ArrayAndUdtHaveExactlyOneNestedVariable) {
  Unit unit("U", 4);
  Parameter* point = decl("Point", DataType::STRUCT, 8, 3);
  point->members = {decl("x", DataType::DINT, 4, 0), decl("y", DataType::DINT, 4, 4)};
  unit.types()["Point"] = point;

  std::unique_ptr<Parameter> arr(decl("arr", DataType::ARRAY, 80, 0));
  arr->members = {decl("", DataType::UDT, 8, 0, Access::Local, "Point")};
  arr->dimensions = {{0, 4}, {1, 2}};
  arr->members[0]->offset = 99;  // the element is always at 0

  Tree tree;
  Variable::copyParams(&unit, arr.get(), tree.list, 40, kSection, nullptr, 0, true);
  const Variable& a = *tree.list[0];
  EXPECT_EQ(a.dimensions(), (Variable::Dimensions{{0, 4}, {1, 2}}));
  ASSERT_EQ(a.variables().size(), 1u);
  const Variable& element = *a.variables()[0];
  EXPECT_EQ(element.offset(), 0u);
  EXPECT_EQ(element.type(), DataType::UDT);
  ASSERT_EQ(element.variables().size(), 1u);
  const Variable& type = *element.variables()[0];
  EXPECT_EQ(type.name(), "Point");
  EXPECT_EQ(type.type(), DataType::STRUCT);
  EXPECT_EQ(type.offset(), 3u);  // the type declaration's own offset
  EXPECT_EQ(type.variables().size(), 2u);
  EXPECT_EQ(type.variables()[1]->parent(), &type);
}

// An FB whose parameters carry every access from 1 to 12.
Unit* unitWithBlock() {
  auto* unit = new Unit("U", 4);
  auto* block = new Function("Block", 1, 48);
  for (unsigned access = 1; access <= 12; ++access) {
    const std::string name = "p" + std::to_string(access);
    block->parameters().push_back(
        decl(name.c_str(), DataType::DINT, 4, access * 4, static_cast<Access>(access)));
  }
  unit->callables()["Block"] = block;
  unit->callables()["Act"] = new Action("Act");
  return unit;
}

TEST(ModelTest, FbMembersAreTheInstanceParameters) {
  std::unique_ptr<Unit> unit(unitWithBlock());
  std::unique_ptr<Parameter> fb(decl("fb", DataType::FB, 48, 8, Access::Local, "Block"));
  Tree tree;
  Variable::copyParams(unit.get(), fb.get(), tree.list, 8, 5, nullptr, 0, true);
  const auto& members = tree.list[0]->variables();
  const std::vector<std::string> names = {"p1", "p2", "p4", "p12"};
  ASSERT_EQ(members.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(members[i]->name(), names[i]);
    EXPECT_EQ(members[i]->index(), i);
    EXPECT_EQ(members[i]->offset(), std::stoul(names[i].substr(1)) * 4);
    EXPECT_EQ(members[i]->memorySection(), 5u);
  }
}

TEST(ModelTest, UnresolvableTypesThrowAndKeepWhatWasBuilt) {
  struct Row {
    const char* name;
    DataType type;
    const char* typeName;
    const char* text;
  };
  const Row rows[] = {
      {"FB missing", DataType::FB, "Nope", "error R1005: Function block 'Nope' not found"},
      {"FB naming an action", DataType::FB, "Act", "error R1005: Function block 'Act' not found"},
      {"UDT missing", DataType::UDT, "Nope", "Data type 'Nope' not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Unit> unit(unitWithBlock());
    std::unique_ptr<Parameter> d(decl("v", row.type, 4, 0, Access::Local, row.typeName));
    Tree tree;
    try {
      Variable::copyParams(unit.get(), d.get(), tree.list, 0, 0, nullptr, 0, true);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
    ASSERT_EQ(tree.list.size(), 1u);
    EXPECT_EQ(tree.list[0]->name(), "v");
  }
}

TEST(ModelTest, SelfContainingTypeIsRefused) {
  Unit unit("U", 4);
  Parameter* loop = decl("Loop", DataType::STRUCT, 4, 0);
  loop->members = {decl("again", DataType::UDT, 4, 0, Access::Local, "Loop")};
  unit.types()["Loop"] = loop;
  std::unique_ptr<Parameter> v(decl("v", DataType::UDT, 4, 0, Access::Local, "Loop"));
  Tree tree;
  EXPECT_THROW(Variable::copyParams(&unit, v.get(), tree.list, 0, 0, nullptr, 0, true),
               std::runtime_error);
}

TEST(ModelTest, StripDropsDeclarationsOnly) {
  Unit unit("U", 4);
  unit.types()["T"] = decl("T", DataType::DINT, 4, 0);
  unit.global()["g"] = decl("g", DataType::DINT, 4, kSection, Access::Global);
  unit.globalVars().push_back(new Variable(DataType::DINT, Access::Global, "g", 0, kSection, 4, ""));
  unit.callables()["A"] = new Action("A");
  unit.globalMem().assign(4, 1);
  unit.strip();
  EXPECT_TRUE(unit.types().empty());
  EXPECT_TRUE(unit.global().empty());
  EXPECT_EQ(unit.globalVars().size(), 1u);
  EXPECT_EQ(unit.callables().size(), 1u);
  EXPECT_EQ(unit.globalMem().size(), 4u);
}

TEST(ModelTest, CallableKinds) {
  Program program("P", 16);
  EXPECT_EQ(program.kind(), 2u);
  EXPECT_EQ(program.staticImage(), nullptr);
  program.setStaticImage({1, 2});
  EXPECT_EQ(program.staticImageSize(), 2u);
  Action action("A");
  EXPECT_EQ(action.kind(), 3u);
  EXPECT_EQ(action.staticSection(), nullptr);
  EXPECT_EQ(action.staticSectionSize(), 0u);
  Function function("F", 7, 8);
  EXPECT_EQ(function.kind(), 7u);
  function.setStaticSection({5});
  Callable& asCallable = function;
  ASSERT_NE(asCallable.staticSection(), nullptr);
  EXPECT_EQ(asCallable.staticSection()[0], 5);
}

}  // namespace
