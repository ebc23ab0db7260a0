#include <kivo/vm/ProgramInfo.h>

#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include "ImageFixture.h"
#include "image/ProgramInfoImpl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace kivo::vm {
class Context;
}

namespace {

using namespace kivo::vm;
using namespace kivo::imagegen;
using test::loadSpec;

static_assert(std::is_abstract_v<ProgramInfo> && std::has_virtual_destructor_v<ProgramInfo>);

struct InstanceDeleter {
  void operator()(ProgramInfo* p) const { VirtualMachine::unloadProgram(p); }
};
using InstancePtr = std::unique_ptr<ProgramInfo, InstanceDeleter>;

InstancePtr load(Unit& unit, const std::string& name, bool bind = false) {
  return InstancePtr(VirtualMachine::loadProgram(unit, name, bind));
}

ProgramInfoImpl& impl(ProgramInfo& p) { return static_cast<ProgramInfoImpl&>(p); }

// Alignment 8; a (4 bytes) and c (12) live in the static block at 0 and 8,
// i (internal, 2) at 24; b and t live in the frame.
UnitSpec layoutUnit(Bytes staticImage) {
  UnitSpec u;
  u.name = "Layout";
  u.align = 8;
  PouSpec main;
  main.name = "Main";
  main.frameSize = 40;
  main.parameters = {scalar("a", DataType::DINT, 4, 0, Access::Output),
                     scalar("b", DataType::BOOL, 1, 8, Access::Input),
                     scalar("c", DataType::LINT, 12, 16, Access::Local),
                     scalar("t", DataType::DINT, 4, 24, Access::Temp),
                     scalar("i", DataType::INT, 2, 32, Access::Internal)};
  main.staticImage = std::move(staticImage);
  PouSpec empty;
  empty.name = "Empty";
  empty.frameSize = 0;
  empty.parameters = {scalar("x", DataType::DINT, 4, 0, Access::Output)};
  PouSpec fb;
  fb.name = "Fb";
  fb.kind = 1;
  fb.frameSize = 8;
  u.pous = {main, empty, fb};
  return u;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i + 1);
  return b;
}

unsigned char* pointerAt(const std::vector<unsigned char>& frame, std::size_t offset) {
  unsigned char* p = nullptr;
  std::memcpy(&p, frame.data() + offset, sizeof p);
  return p;
}

std::vector<std::string> names(const std::vector<Variable*>& list) {
  std::vector<std::string> out;
  for (const Variable* v : list) out.push_back(v->name());
  return out;
}

TEST(ProgramInfoTest, LaysOutFrameImageAndStaticBlock) {
  auto unit = loadSpec(layoutUnit(counting(40)));
  auto p = load(*unit, "Main");
  ASSERT_NE(p, nullptr);
  ProgramInfoImpl& pi = impl(*p);

  EXPECT_EQ(p->name(), "Main");
  EXPECT_EQ(names(p->variables()), (std::vector<std::string>{"a", "b", "c", "t", "i"}));
  EXPECT_EQ(names(p->instanceVariables()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(pi.frame().size(), 40u);
  ASSERT_EQ(pi.staticBlock().size(), 32u);
  EXPECT_EQ(p->memorySize(), 72u);

  // The static image is longer than the block: its first 32 bytes fill it.
  EXPECT_EQ(pi.staticBlock(), counting(32));

  unsigned char* block = pi.staticBlock().data();
  const struct {
    std::uint32_t k;
    const unsigned char* address;
  } rows[] = {{0, block}, {1, pi.frame().data() + 8}, {2, block + 8},
              {3, pi.frame().data() + 24}, {4, block + 24}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.k);
    EXPECT_EQ(p->variableAddress(r.k), r.address);
    EXPECT_EQ(std::as_const(*p).variableAddress(r.k), r.address);
  }
  // The frame image holds the address of each static-block variable at
  // that variable's offset, and zero bytes elsewhere.
  EXPECT_EQ(pointerAt(pi.frame(), 0), block);
  EXPECT_EQ(pointerAt(pi.frame(), 16), block + 8);
  EXPECT_EQ(pointerAt(pi.frame(), 32), block + 24);
  EXPECT_EQ(pointerAt(pi.frame(), 8), nullptr);
  EXPECT_EQ(p->variableAddress(5), nullptr);
}

TEST(ProgramInfoTest, InstanceVariablesGetUnalignedRunningOffsets) {
  auto unit = loadSpec(layoutUnit({}));
  auto p = load(*unit, "Main");
  std::vector<unsigned> offsets;
  for (const Variable* v : p->variables()) offsets.push_back(v->linearOffset());
  EXPECT_EQ(offsets, (std::vector<unsigned>{0, 4, 5, 17, 21}));
  for (const Variable* v : p->variables()) EXPECT_EQ(v->memorySection(), 0u);
}

TEST(ProgramInfoTest, ShortStaticImageFillsTheStartOfTheBlock) {
  auto unit = loadSpec(layoutUnit({9, 8, 7}));
  auto p = load(*unit, "Main");
  Bytes expected(32, 0);
  expected[0] = 9;
  expected[1] = 8;
  expected[2] = 7;
  EXPECT_EQ(impl(*p).staticBlock(), expected);
}

TEST(ProgramInfoTest, ProgramWithoutFrameHasNoMemory) {
  auto unit = loadSpec(layoutUnit({}));
  auto p = load(*unit, "Empty");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->memorySize(), 0u);
  EXPECT_TRUE(impl(*p).frame().empty());
  EXPECT_TRUE(impl(*p).staticBlock().empty());
  ASSERT_EQ(p->variables().size(), 1u);
  EXPECT_EQ(p->variableAddress(0), nullptr);
}

TEST(ProgramInfoTest, LoadProgramFindsOnlyPrograms) {
  auto unit = loadSpec(layoutUnit({}));
  EXPECT_EQ(VirtualMachine::loadProgram(*unit, "Missing", false), nullptr);
  EXPECT_EQ(VirtualMachine::loadProgram(*unit, "main", false), nullptr);  // exact match
  try {
    VirtualMachine::loadProgram(*unit, "Fb", false);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "program not found");
  }
  VirtualMachine::unloadProgram(nullptr);
}

TEST(ProgramInfoTest, InstancesOfOneProgramAreIndependent) {
  auto unit = loadSpec(layoutUnit(counting(32)));
  auto first = load(*unit, "Main");
  auto second = load(*unit, "Main");
  *first->variableAddress(0) = 0xEE;
  EXPECT_EQ(*second->variableAddress(0), 1);
  EXPECT_NE(first->variables()[0], second->variables()[0]);
  EXPECT_NE(&first->mutex(), &second->mutex());
}

TEST(ProgramInfoTest, VariablesOutsideTheFrameHaveNoAddress) {
  UnitSpec u = layoutUnit({});
  u.pous[0].frameSize = 40;
  u.pous[0].parameters = {scalar("ptr", DataType::DINT, 4, 36, Access::Output),  // no room for 8 bytes
                          scalar("val", DataType::DINT, 4, 38, Access::Input),   // runs past the end
                          scalar("last", DataType::BOOL, 1, 39, Access::Input)};
  auto unit = loadSpec(u);
  auto p = load(*unit, "Main");
  EXPECT_EQ(p->variableAddress(0), nullptr);
  EXPECT_EQ(p->variableAddress(1), nullptr);
  EXPECT_EQ(p->variableAddress(2), impl(*p).frame().data() + 39);
  EXPECT_EQ(impl(*p).frame(), Bytes(40, 0));
}

TEST(ProgramInfoTest, MembersAreBuiltForDebugUnitsOnly) {
  UnitSpec u = layoutUnit({});
  u.pous[0].parameters = {structure("s", 4, 0, {scalar("x", DataType::DINT, 4, 0)}, Access::Local),
                          structure("k", 4, 8, {scalar("x", DataType::DINT, 4, 0)}, Access::Constant)};
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    u.debug = debug;
    auto unit = loadSpec(u, /*allInfo=*/false);
    auto p = load(*unit, "Main");
    EXPECT_EQ(p->debug(), debug);
    EXPECT_EQ(p->variables()[0]->variables().size(), debug ? 1u : 0u);
    EXPECT_TRUE(p->variables()[1]->variables().empty());  // access 5 never has members
  }
}

TEST(ProgramInfoTest, TaskIsRecordedNotOwned) {
  auto unit = loadSpec(layoutUnit({}));
  auto p = load(*unit, "Main");
  EXPECT_EQ(p->task(), nullptr);
  auto* marker = reinterpret_cast<kivo::task::Task*>(&*unit);
  p->setTask(marker);
  EXPECT_EQ(p->task(), marker);
  p->setTask(nullptr);
}

// ---- binding to the native image --------------------------------------------

// The unit's file lies next to the test image, which it names by file name.
test::UnitPtr unitNextToTestImage(const std::string& nativeLib) {
  const std::string path = KIVO_VM_TEST_NATIVE_IMAGE;
  const std::size_t slash = path.rfind('/');
  auto unit = loadSpec(layoutUnit({}));
  unit->setFile(path.substr(0, slash) + "/plant.img");
  unit->setNativeLib(nativeLib.empty() ? path.substr(slash + 1) : nativeLib);
  return unit;
}

TEST(ProgramInfoTest, BindingResolvesTheEntryPointNextToTheUnitFile) {
  auto unit = unitNextToTestImage("");
  auto p = load(*unit, "Main", true);
  ASSERT_NE(p, nullptr);
  using Entry = void (*)(unsigned char*, Context*);
  auto entry = reinterpret_cast<Entry>(impl(*p).entry());
  ASSERT_NE(entry, nullptr);
  unsigned char frame[1] = {41};
  entry(frame, nullptr);
  EXPECT_EQ(frame[0], 42);
  EXPECT_EQ(impl(*load(*unit, "Main")).entry(), nullptr);  // bind false
}

TEST(ProgramInfoTest, BindingFailuresThrowTheReasonPrintNothingAndGiveNoInstance) {
  const std::string base = std::string(KIVO_VM_TEST_NATIVE_IMAGE).substr(
      std::string(KIVO_VM_TEST_NATIVE_IMAGE).rfind('/') + 1);
  const struct {
    const char* name;
    const char* program;
    std::string nativeLib;
    std::string reason;  // empty: the dynamic loader's own text
  } rows[] = {
      {"symbol missing", "Empty", "", "program Empty not found in native image " + std::string(KIVO_VM_TEST_NATIVE_IMAGE)},
      {"library missing", "Main", "libkivo-no-such-image.so", ""},
      {"not a file name", "Main", "../" + base,
       "native image name '../" + base + "' is not a file name"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto unit = unitNextToTestImage(r.nativeLib);
    testing::internal::CaptureStdout();
    std::string reason;
    try {
      VirtualMachine::loadProgram(*unit, r.program, true);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      reason = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!r.reason.empty()) {
      EXPECT_EQ(reason, r.reason);
    }
    EXPECT_FALSE(reason.empty());
    // The host that loads the program says it, once.
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
