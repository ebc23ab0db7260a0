// Images of a few hundred bytes that declare gigabytes: the unit's one
// memory budget refuses them before anything of that size is allocated.
#include <kivo/vm/MemoryBudget.h>

#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include "ImageFixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::vm::test;
using namespace kivo::imagegen;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

UnitPtr load(const UnitSpec& spec, std::uint64_t limit) {
  std::istringstream in(writeImage(spec));
  return UnitPtr(VirtualMachine::load(in, {}, true, true, limit));
}

DeclSpec local(const std::string& name, std::uint32_t size, std::uint32_t offset) {
  DeclSpec d;
  d.name = name;
  d.type = DataType::BYTE;
  d.access = Access::Local;
  d.size = size;
  d.offset = offset;
  return d;
}

PouSpec program(const std::string& name, std::vector<DeclSpec> locals) {
  PouSpec p;
  p.name = name;
  p.frameSize = 8 * static_cast<std::uint32_t>(locals.size() + 1);
  for (std::size_t i = 0; i < locals.size(); ++i) locals[i].offset = static_cast<std::uint32_t>(8 * i);
  p.parameters = std::move(locals);
  return p;
}

/// The budget's error, or "" when nothing was thrown.
template <class F>
std::string budgetError(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(MemoryBudgetTest, ChargesAreRefusedPastTheLimitAndNamed) {
  MemoryBudget budget(100);
  budget.charge(60, "the frame of program 'A'");
  const std::string error = budgetError([&] { budget.charge(41, "the static block of program 'B'"); });
  EXPECT_EQ(error.rfind("error R1007: Not enough memory to run this program: the static block of program 'B': 41 bytes",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("budget of 100 bytes has 40 left"), std::string::npos) << error;
  EXPECT_EQ(budget.used(), 60u) << "a refused charge takes nothing";
  budget.charge(40, "the rest");
  budget.release(100);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_THROW(budget.checkFits(101, "one variable"), std::runtime_error);
  EXPECT_NO_THROW(budget.checkFits(100, "one variable"));
}

// Sizes that cannot be right fail at load, naming what was too large.
TEST(MemoryBudgetTest, DeclaredSizesBeyondTheBudgetFailTheLoad) {
  struct Row {
    const char* name;
    UnitSpec spec;
    const char* named;
  };
  UnitSpec hugeLocals;  // three locals of 4 GiB - 1 each
  hugeLocals.name = "U";
  hugeLocals.pous.push_back(program("P", {local("a", 0xFFFFFFFF, 0), local("b", 0xFFFFFFFF, 0),
                                          local("c", 0xFFFFFFFF, 0)}));
  UnitSpec hugeFrame;
  hugeFrame.name = "U";
  hugeFrame.pous.push_back(program("P", {local("a", 1, 0)}));
  hugeFrame.pous.back().frameSize = 0xFFFFFFFF;
  UnitSpec hugeGlobal;
  hugeGlobal.name = "U";
  hugeGlobal.globalMem = Bytes(2 * kMiB, 0);
  for (const Row& row : {Row{"locals of 4 GiB", hugeLocals, "declaration 'a': 4294967295 bytes"},
                         Row{"a frame of 4 GiB", hugeFrame, "the frame of 'P': 4294967295 bytes"},
                         Row{"global memory past the budget", hugeGlobal, "the global memory: 2097152 bytes"}}) {
    SCOPED_TRACE(row.name);
    const std::string error = budgetError([&] { load(row.spec, kMiB); });
    EXPECT_EQ(error.rfind("error R1007: Not enough memory to run this program: ", 0), 0u) << error;
    EXPECT_NE(error.find(row.named), std::string::npos) << error;
  }
  EXPECT_NE(load(hugeGlobal, 4 * kMiB), nullptr) << "the same image fits a larger budget";
}

// One type reused by many locals builds far more variables than the image
// has bytes; the variables count against the unit's budget, not each tree
// against a count of its own.
TEST(MemoryBudgetTest, VariablesOfReusedTypesCountAgainstTheBudget) {
  UnitSpec spec;
  spec.name = "U";
  DeclSpec wide;
  wide.name = "Wide";
  wide.type = DataType::STRUCT;
  wide.size = 64;
  for (std::uint32_t m = 0; m < 64; ++m) {
    DeclSpec member = local("m" + std::to_string(m), 1, m);
    wide.members.push_back(member);
  }
  spec.types.push_back(wide);
  std::vector<DeclSpec> locals;
  for (int i = 0; i < 400; ++i) {
    DeclSpec d = local("w" + std::to_string(i), 64, 0);
    d.type = DataType::UDT;
    d.typeName = "Wide";
    locals.push_back(d);
  }
  spec.pous.push_back(program("P", locals));
  UnitPtr unit = load(spec, 2 * kMiB);  // 26,000 variables need more than 2 MiB
  ASSERT_NE(unit, nullptr);
  const std::uint64_t afterLoad = unit->memoryBudget().used();
  const std::string error = budgetError([&] { VirtualMachine::loadProgram(*unit, "P", false); });
  EXPECT_NE(error.find("error R1007"), std::string::npos) << error;
  EXPECT_NE(error.find("the variables of program 'P'"), std::string::npos) << error;
  EXPECT_EQ(unit->memoryBudget().used(), afterLoad) << "what the failed instance took is given back";

  UnitPtr roomy = load(spec, 64 * kMiB);
  ProgramInfo* instance = VirtualMachine::loadProgram(*roomy, "P", false);
  ASSERT_NE(instance, nullptr);
  EXPECT_GT(roomy->memoryBudget().used(), 2 * kMiB);
  VirtualMachine::unloadProgram(instance);
}

// The budget is the unit's: two programs that fit alone do not fit together.
TEST(MemoryBudgetTest, ProgramsOfOneUnitShareItsBudget) {
  UnitSpec spec;
  spec.name = "U";
  spec.pous.push_back(program("A", {local("a", 600 * 1024, 0)}));
  spec.pous.push_back(program("B", {local("b", 600 * 1024, 0)}));
  UnitPtr unit = load(spec, kMiB);
  ASSERT_NE(unit, nullptr);
  ProgramInfo* a = VirtualMachine::loadProgram(*unit, "A", false);
  ASSERT_NE(a, nullptr);
  const std::string error = budgetError([&] { VirtualMachine::loadProgram(*unit, "B", false); });
  EXPECT_NE(error.find("the static block of program 'B': 614400 bytes"), std::string::npos) << error;
  VirtualMachine::unloadProgram(a);
  ProgramInfo* b = VirtualMachine::loadProgram(*unit, "B", false);
  EXPECT_NE(b, nullptr) << "A's memory went back to the budget";
  VirtualMachine::unloadProgram(b);
}

}  // namespace
