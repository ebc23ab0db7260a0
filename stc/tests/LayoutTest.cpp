#include "layout/Layout.h"

#include "Compile.h"

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/UnitDescription.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/Type.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kivo::stc;
using kivo::imagegen::DeclSpec;
using kivo::imagegen::UnitSpec;
using kivo::stc::layout::Layout;
using kivo::stc::layout::Storage;
using kivo::vm::Access;

// The front end and the layout of one source, checked clean.
struct LaidOut {
  explicit LaidOut(const std::string& source, std::uint32_t alignment = 8) : compiled(test::compile(source)) {
    EXPECT_FALSE(compiled.diagnostics->hasErrors()) << compiled.printed();
    layout = layout::layOut(*compiled.model, *compiled.diagnostics, alignment);
  }

  const Pou& pou(const std::string& name) const { return *compiled.model->findPou(name); }
  const layout::VarLayout& var(const std::string& pouName, const std::string& name) const {
    return *layout.variable(pou(pouName).findVar(name));
  }

  test::Compiled compiled;
  Layout layout;
};

struct UnitDeleter {
  void operator()(kivo::vm::Unit* u) const { kivo::vm::VirtualMachine::unload(u); }
};
struct InstanceDeleter {
  void operator()(kivo::vm::ProgramInfo* p) const { kivo::vm::VirtualMachine::unloadProgram(p); }
};

// The image of a unit as the running system loads it.
std::unique_ptr<kivo::vm::Unit, UnitDeleter> load(const UnitSpec& spec) {
  std::istringstream image(kivo::imagegen::writeImage(spec));
  return std::unique_ptr<kivo::vm::Unit, UnitDeleter>(kivo::vm::VirtualMachine::load(image, {}, true, true));
}

void expectSameDeclaration(const DeclSpec& actual, const DeclSpec& expected) {
  SCOPED_TRACE(expected.name);
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.access, expected.access);
  EXPECT_EQ(actual.typeName, expected.typeName);
  EXPECT_EQ(actual.size, expected.size);
  EXPECT_EQ(actual.offset, expected.offset);
  EXPECT_EQ(actual.dimensions, expected.dimensions);
  ASSERT_EQ(actual.members.size(), expected.members.size());
  for (std::size_t i = 0; i < expected.members.size(); ++i) expectSameDeclaration(actual.members[i], expected.members[i]);
}

// The declarations of the Demo example, whose layout examples/demo/demo.json
// computes by hand.
constexpr const char* kDemo = R"(
TYPE MotorData : STRUCT speed : REAL; running : BOOL; level : UINT; END_STRUCT; END_TYPE
VAR_GLOBAL gTotalCycles : ULINT; END_VAR
VAR_GLOBAL RETAIN startCount : UDINT; END_VAR
FUNCTION_BLOCK TON
  VAR_INPUT IN : BOOL; PT : TIME; END_VAR
  VAR_OUTPUT Q : BOOL; ET : TIME; END_VAR
  VAR startTime : LINT; timing : BOOL; END_VAR
END_FUNCTION_BLOCK
PROGRAM Main
  VAR cycle : UDINT; toggle : BOOL; ramp : REAL; motor : MotorData;
      history : ARRAY[0..7] OF INT; onDelay : TON; END_VAR
  VAR_OUTPUT delayDone : BOOL; END_VAR
  VAR started : BOOL; END_VAR
END_PROGRAM
)";

TEST(LayoutTest, TheDemoIsLaidOutAsItsHandWrittenDescription) {
  const LaidOut demo(kDemo);
  std::ifstream file(KIVO_DEMO_DESCRIPTION);
  std::stringstream json;
  json << file.rdbuf();
  const UnitSpec expected = kivo::imagegen::parseUnitDescription(json.str());
  const UnitSpec actual = demo.layout.unit(expected.name, expected.nativeLib, expected.debug);

  EXPECT_EQ(actual.align, expected.align);
  ASSERT_EQ(actual.types.size(), expected.types.size());
  for (std::size_t i = 0; i < expected.types.size(); ++i) expectSameDeclaration(actual.types[i], expected.types[i]);
  ASSERT_EQ(actual.globals.size(), 1u);
  expectSameDeclaration(actual.globals[0], expected.globals[0]);
  ASSERT_EQ(actual.persistentGlobals.size(), 1u);
  expectSameDeclaration(actual.persistentGlobals[0], expected.persistentGlobals[0]);
  EXPECT_EQ(actual.globalMem, expected.globalMem);
  EXPECT_EQ(actual.globalMemPersist, expected.globalMemPersist);
  ASSERT_EQ(actual.pous.size(), expected.pous.size());
  for (std::size_t i = 0; i < expected.pous.size(); ++i) {
    SCOPED_TRACE(expected.pous[i].name);
    EXPECT_EQ(actual.pous[i].name, expected.pous[i].name);
    EXPECT_EQ(actual.pous[i].kind == 2, expected.pous[i].kind == 2);
    EXPECT_EQ(actual.pous[i].frameSize, expected.pous[i].frameSize);
    EXPECT_EQ(actual.pous[i].staticImage, expected.pous[i].staticImage);
    ASSERT_EQ(actual.pous[i].parameters.size(), expected.pous[i].parameters.size());
    for (std::size_t k = 0; k < expected.pous[i].parameters.size(); ++k) {
      expectSameDeclaration(actual.pous[i].parameters[k], expected.pous[i].parameters[k]);
    }
  }
}

TEST(LayoutTest, EveryPathOfTheDemoResolvesToTheBytesTheLayoutPlaced) {
  const LaidOut demo(kDemo);
  const auto unit = load(demo.layout.unit("Demo", "libdemo.so", true));
  ASSERT_NE(unit, nullptr);
  std::unique_ptr<kivo::vm::ProgramInfo, InstanceDeleter> main(
      kivo::vm::VirtualMachine::loadProgram(*unit, "Main", false));
  ASSERT_NE(main, nullptr);
  kivo::vm::SymbolManager symbols;
  symbols.attach(*unit, {main.get()});

  // The runtime's static block puts each variable where the layout did.
  const layout::PouLayout& layout = *demo.layout.pou(&demo.pou("Main"));
  EXPECT_EQ(main->memorySize(), layout.staticBlockSize + layout.frameSize);
  const unsigned char* block = main->variableAddress(0);
  for (std::uint32_t k = 0; k < layout.variables.size(); ++k) {
    SCOPED_TRACE(layout.variables[k].decl->name);
    EXPECT_EQ(layout.variables[k].storage, Storage::StaticBlock);
    EXPECT_EQ(main->variableAddress(k) - block, layout.variables[k].offset);
  }

  struct Path {
    const char* path;
    unsigned size;
  };
  const Path paths[] = {
      {"Main.cycle", 4},        {"Main.toggle", 1},         {"Main.ramp", 4},
      {"Main.motor", 8},        {"Main.motor.speed", 4},    {"Main.motor.running", 1},
      {"Main.motor.level", 2},  {"Main.history", 16},       {"Main.history[0]", 2},
      {"Main.history[7]", 2},   {"Main.onDelay", 48},       {"Main.onDelay.IN", 1},
      {"Main.onDelay.PT", 8},   {"Main.onDelay.Q", 1},      {"Main.onDelay.ET", 8},
      {"Main.onDelay.startTime", 8}, {"Main.onDelay.timing", 1}, {"Main.delayDone", 1},
      {"Main.started", 1},      {".gTotalCycles", 8},       {".startCount", 4},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.path);
    const kivo::vm::Symbol* symbol = symbols.find(p.path);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->size(), p.size);
  }
  EXPECT_EQ(symbols.find("Main.history[8]"), nullptr);
}

// One TYPE declaration T and what it takes.
struct TypeRow {
  const char* name;
  const char* declaration;  // the text after "TYPE T :"
  std::uint32_t alignment;  // of the unit
  std::uint32_t size;
  std::uint32_t typeAlignment;
  std::vector<std::uint32_t> memberOffsets;
};

TEST(LayoutTest, TypesTakeTheirSizesAndAlignments) {
  const std::vector<TypeRow> rows = {
      {"BOOL", "BOOL", 8, 1, 1, {}},
      {"INT", "INT", 8, 2, 2, {}},
      {"WORD", "WORD", 8, 2, 2, {}},
      {"REAL", "REAL", 8, 4, 4, {}},
      {"LREAL", "LREAL", 8, 8, 8, {}},
      {"TIME", "TIME", 8, 8, 8, {}},
      {"DATE", "DATE", 8, 8, 8, {}},
      {"TOD", "TOD", 8, 8, 8, {}},
      {"DT", "DT", 8, 16, 8, {}},
      {"default STRING", "STRING", 8, kDefaultStringLength + 1, 1, {}},
      {"STRING[10]", "STRING[10]", 8, 11, 1, {}},
      {"WSTRING(10)", "WSTRING(10)", 8, 22, 2, {}},
      {"enumeration", "(Red, Green)", 8, 2, 2, {}},
      {"DINT enumeration", "DINT (Red := 1, Green := 5)", 8, 4, 4, {}},
      {"subrange", "USINT(1..9)", 8, 1, 1, {}},
      {"array", "ARRAY[1..3] OF LREAL", 8, 24, 8, {}},
      {"two dimensions", "ARRAY[-1..1, 0..1] OF INT", 8, 12, 2, {}},
      {"array of strings", "ARRAY[0..2] OF STRING[4]", 8, 15, 1, {}},
      {"padded structure", "STRUCT a : BOOL; b : LREAL; END_STRUCT", 8, 16, 8, {0, 8}},
      {"small members", "STRUCT a : BOOL; b : INT; c : BOOL; END_STRUCT", 8, 6, 2, {0, 2, 4}},
      {"string member", "STRUCT s : STRING[3]; d : DINT; w : WSTRING[1]; END_STRUCT", 8, 12, 4, {0, 4, 8}},
      {"structure of arrays", "STRUCT a : ARRAY[1..3] OF BOOL; d : DT; END_STRUCT", 8, 24, 8, {0, 8}},
      {"alignment 4", "STRUCT a : BOOL; b : LREAL; c : DT; END_STRUCT", 4, 28, 4, {0, 4, 12}},
      {"alignment 2", "STRUCT a : BOOL; b : DINT; END_STRUCT", 2, 6, 2, {0, 2}},
      {"packed", "STRUCT a : BOOL; b : LREAL; c : INT; END_STRUCT", 1, 11, 1, {0, 1, 9}},
  };
  for (const TypeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const LaidOut l(std::string("TYPE T : ") + row.declaration + "; END_TYPE", row.alignment);
    const layout::TypeLayout* t = l.layout.type(l.compiled.model->findType("T")->type);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, row.size);
    EXPECT_EQ(t->alignment, row.typeAlignment);
    if (!row.memberOffsets.empty()) {
      EXPECT_EQ(t->memberOffsets, row.memberOffsets);
    }
  }
}

TEST(LayoutTest, EachVariableClassGetsItsStorageAndAccess) {
  const LaidOut l(R"(
FUNCTION_BLOCK Fb
  VAR_INPUT i : BOOL; END_VAR
  VAR_OUTPUT o : LREAL; END_VAR
  VAR_IN_OUT io : INT; END_VAR
  VAR v : DINT; END_VAR
  VAR CONSTANT c : INT := 3; END_VAR
  VAR_TEMP t : INT; t2 : LREAL; END_VAR
END_FUNCTION_BLOCK
FUNCTION F : INT
  VAR_INPUT a : BOOL; END_VAR
  VAR_OUTPUT b : DINT; END_VAR
  VAR_IN_OUT c : LREAL; END_VAR
  VAR d : INT; END_VAR
  F := 1;
END_FUNCTION
VAR_GLOBAL g : INT; END_VAR
PROGRAM P
  VAR_EXTERNAL g : INT; END_VAR
  VAR_INPUT i : INT; END_VAR
  VAR_OUTPUT o : BOOL; END_VAR
  VAR v : DINT; inst : Fb; END_VAR
  VAR CONSTANT k : INT := 1; ks : ARRAY[1..2] OF INT := [1, 2]; END_VAR
  VAR_TEMP t : LREAL; END_VAR
END_PROGRAM
)");
  struct Row {
    const char* pou;
    const char* var;
    Storage storage;
    Access access;
    std::uint32_t offset;
    std::uint32_t frameOffset;
    std::uint32_t size;
  };
  const std::vector<Row> rows = {
      // The instance: members at their alignment; the frame: the instance's address, then the temporaries.
      {"Fb", "i", Storage::Instance, Access::Input, 0, 0, 1},
      {"Fb", "o", Storage::Instance, Access::Output, 8, 0, 8},
      {"Fb", "io", Storage::InstanceReference, Access::Internal, 16, 0, 8},
      {"Fb", "v", Storage::Instance, Access::Local, 24, 0, 4},
      {"Fb", "c", Storage::Instance, Access::Constant, 28, 0, 2},
      {"Fb", "t", Storage::Frame, Access::Temp, 8, 0, 2},
      {"Fb", "t2", Storage::Frame, Access::Temp, 16, 0, 8},
      // Everything in the frame; outputs and in-outs as addresses; the result last.
      {"F", "a", Storage::Frame, Access::Input, 0, 0, 1},
      {"F", "b", Storage::FrameReference, Access::Output, 8, 0, 8},
      {"F", "c", Storage::FrameReference, Access::InOut, 16, 0, 8},
      {"F", "d", Storage::Frame, Access::Temp, 24, 0, 2},
      {"F", "F", Storage::Frame, Access::Temp, 26, 0, 2},
      // Static block slots of Unit::align(size); the frame holds their addresses and the temporaries.
      {"P", "g", Storage::External, Access::Local, 0, 0, 0},
      {"P", "i", Storage::StaticBlock, Access::Local, 0, 0, 2},
      {"P", "o", Storage::StaticBlock, Access::Output, 8, 8, 1},
      {"P", "v", Storage::StaticBlock, Access::Local, 16, 16, 4},
      {"P", "inst", Storage::StaticBlock, Access::Local, 24, 24, 32},
      {"P", "k", Storage::StaticBlock, Access::Constant, 56, 32, 2},
      {"P", "ks", Storage::StaticBlock, Access::Local, 64, 40, 4},
      {"P", "t", Storage::Frame, Access::Temp, 48, 0, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pou) + "." + row.var);
    const layout::VarLayout& v = l.var(row.pou, row.var);
    EXPECT_EQ(v.storage, row.storage);
    if (row.storage != Storage::External) {
      EXPECT_EQ(v.access, row.access);
    }
    EXPECT_EQ(v.offset, row.offset);
    EXPECT_EQ(v.frameOffset, row.frameOffset);
    EXPECT_EQ(v.size, row.size);
  }
  EXPECT_EQ(l.layout.type(l.pou("Fb").instanceType)->size, 32u);
  EXPECT_EQ(l.layout.pou(&l.pou("Fb"))->frameSize, 24u);
  EXPECT_EQ(l.layout.pou(&l.pou("F"))->frameSize, 32u);
  EXPECT_EQ(l.layout.pou(&l.pou("P"))->frameSize, 56u);
  EXPECT_EQ(l.layout.pou(&l.pou("P"))->staticBlockSize, 72u);
  // The runtime agrees: the frame holds the address of each static slot.
  const auto unit = load(l.layout.unit("U", "libu.so", true));
  ASSERT_NE(unit, nullptr);
  std::unique_ptr<kivo::vm::ProgramInfo, InstanceDeleter> p(kivo::vm::VirtualMachine::loadProgram(*unit, "P", false));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->memorySize(), 56u + 72u);
  EXPECT_EQ(p->variableAddress(4) - p->variableAddress(0), 56);  // k, the fifth parameter (g takes none)
}

TEST(LayoutTest, InitialValuesAreReadThroughTheirPaths) {
  const LaidOut l(R"(
TYPE Color : (Red := 3, Green, Blue); END_TYPE
TYPE Pair : STRUCT a : INT := 7; b : BOOL; END_STRUCT; END_TYPE
TYPE Small : INT(-5..5); END_TYPE
FUNCTION_BLOCK Delay
  VAR_INPUT PT : TIME := T#2s; END_VAR
  VAR_OUTPUT Q : BOOL := TRUE; END_VAR
END_FUNCTION_BLOCK
VAR_GLOBAL gText : STRING[5] := 'ab$'c'; gWide : WSTRING[3] := "xy"; END_VAR
VAR_GLOBAL RETAIN gStarts : UDINT := 12; END_VAR
PROGRAM Main
  VAR
    n : INT := -5;
    r : REAL := 1.5;
    lr : LREAL := -2.25;
    t : TIME := T#1h2m3s4ms;
    d : DATE := D#2024-02-29;
    tod : TOD := TOD#23:59:59.999;
    dt : DT := DT#2024-01-01-12:00:00;
    color : Color;
    explicit : Color := Blue;
    small : Small;
    pair : Pair := (b := TRUE);
    pairs : ARRAY[1..3] OF Pair := [(a := 1), (a := 2)];
    list : ARRAY[0..5] OF DINT := [1, 2, 2(9)];
    grid : ARRAY[1..2, 1..2] OF SINT := [1, 2, 3, 4];
    timer : Delay;
    fast : Delay := (PT := T#10ms);
    big : ULINT := 18446744073709551615;
  END_VAR
END_PROGRAM
)");
  const auto unit = load(l.layout.unit("Init", "libinit.so", true));
  ASSERT_NE(unit, nullptr);
  std::unique_ptr<kivo::vm::ProgramInfo, InstanceDeleter> main(
      kivo::vm::VirtualMachine::loadProgram(*unit, "Main", false));
  ASSERT_NE(main, nullptr);
  kivo::vm::SymbolManager symbols;
  symbols.attach(*unit, {main.get()});

  struct Row {
    const char* path;
    std::vector<unsigned char> bytes;  // little-endian
  };
  const std::vector<Row> rows = {
      {"Main.n", {0xFB, 0xFF}},
      {"Main.r", {0x00, 0x00, 0xC0, 0x3F}},
      {"Main.lr", {0, 0, 0, 0, 0, 0, 0x02, 0xC0}},
      {"Main.t", {0x60, 0x88, 0xE8, 0xDD, 0, 0, 0, 0}},  // 3723004000 us
      {"Main.d", {29, 2, 0xE8, 0x07, 0, 0, 0, 0}},     // day, month, year 2024
      {"Main.tod", {0xE7, 0x03, 59, 59, 23, 0, 0, 0}},  // ms, s, min, hours
      {"Main.dt", {0, 0, 0, 0, 12, 0, 0, 0, 1, 1, 0xE8, 0x07, 0, 0, 0, 0}},
      {"Main.color", {3, 0}},
      {"Main.explicit", {5, 0}},
      {"Main.small", {0xFB, 0xFF}},
      {"Main.pair.a", {7, 0}},
      {"Main.pair.b", {1}},
      {"Main.pairs[1].a", {1, 0}},
      {"Main.pairs[2].a", {2, 0}},
      {"Main.pairs[3].a", {7, 0}},
      {"Main.list[1]", {2, 0, 0, 0}},
      {"Main.list[3]", {9, 0, 0, 0}},
      {"Main.list[4]", {0, 0, 0, 0}},
      {"Main.grid[2,1]", {3}},
      {"Main.timer.PT", {0x80, 0x84, 0x1E, 0, 0, 0, 0, 0}},
      {"Main.timer.Q", {1}},
      {"Main.fast.PT", {0x10, 0x27, 0, 0, 0, 0, 0, 0}},
      {"Main.fast.Q", {1}},
      {"Main.big", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {".gText", {'a', 'b', '\'', 'c', 0, 0}},
      {".gWide", {'x', 0, 'y', 0, 0, 0, 0, 0}},
      {".gStarts", {12, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const kivo::vm::Symbol* symbol = symbols.find(row.path);
    ASSERT_NE(symbol, nullptr);
    ASSERT_EQ(symbol->size(), row.bytes.size());
    std::vector<unsigned char> bytes(row.bytes.size());
    EXPECT_EQ(symbols.read(*symbol, bytes.data(), bytes.size(), false, 0), bytes.size());
    EXPECT_EQ(bytes, row.bytes);
  }
}

TEST(LayoutTest, WhatNoUnitCanHoldIsReported) {
  struct Row {
    const char* name;
    const char* source;
    std::uint32_t alignment;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"huge array", "VAR_GLOBAL a : ARRAY[0..1000000000] OF LREAL; END_VAR", 8,
       "ARRAY[0..1000000000] OF LREAL takes 8000000008 bytes, more than a unit can hold (4 GiB)"},
      {"huge globals", "VAR_GLOBAL a, b : ARRAY[0..700000000] OF BYTE; END_VAR", 8,
       "the global variables take 1400000002 bytes, more than the global memory can hold"},
      {"bad alignment", "VAR_GLOBAL a : INT; END_VAR", 3, "the unit alignment 3 is not a power of two"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Compiled c = test::compile(row.source);
    ASSERT_FALSE(c.diagnostics->hasErrors()) << c.printed();
    layout::layOut(*c.model, *c.diagnostics, row.alignment);
    ASSERT_EQ(c.diagnostics->errorCount(), 1u) << c.printed();
    EXPECT_EQ(c.diagnostics->all().front().message, row.message);
  }
}

}  // namespace
