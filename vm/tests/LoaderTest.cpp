#include <kivo/vm/Loader.h>

#include <kivo/vm/Action.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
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

constexpr char kWrongVersion[] = "error R1004: Wrong image version for this runtime";
constexpr unsigned kGlobalSection = 2147483647u;
constexpr unsigned kPersistSection = 3221225470u;

const Function& function(const Unit& unit, const std::string& name) {
  return dynamic_cast<const Function&>(*unit.callables().at(name));
}

// Loads and expects a std::runtime_error whose text contains part.
void expectLoadError(const UnitSpec& spec, const std::string& part, bool allInfo = true) {
  try {
    loadSpec(spec, allInfo, true);
    ADD_FAILURE() << "load succeeded, expected an error containing: " << part;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

TEST(LoaderTest, VersionAndRevisionChecks) {
  struct Row {
    const char* name;
    std::uint64_t version;
    std::uint32_t revision;
    bool checkRuntime;
    bool loads;
  };
  const Row rows[] = {
      {"version 4 revision 8 checked", 4, 8, true, true},
      {"version 5", 5, 8, false, false},
      {"version 3 checked", 3, 8, true, false},
      {"version 4 in the high word", 4ull << 32 | 4, 8, false, false},
      {"revision 7 unchecked", 4, 7, false, true},
      {"revision 7 checked", 4, 7, true, false},
      {"revision 9 checked", 4, 9, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnitSpec spec = sampleUnit();
    spec.version = row.version;
    spec.revision = row.revision;
    if (row.loads) {
      const UnitPtr unit = loadSpec(spec, false, row.checkRuntime);
      ASSERT_TRUE(unit);
      EXPECT_EQ(unit->version(), 4u);
    } else {
      try {
        loadSpec(spec, false, row.checkRuntime);
        ADD_FAILURE() << "loaded";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), kWrongVersion);
      }
    }
  }
}

TEST(LoaderTest, EightBytesOfVersionFiveAreRefused) {
  const std::string image("\x05\0\0\0\0\0\0\0", 8);
  try {
    loadImage(image, true, false);
    FAIL() << "loaded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), kWrongVersion);
  }
}

TEST(LoaderTest, HeaderFieldsReachTheUnit) {
  const UnitPtr unit = loadSpec(sampleUnit(), false);
  EXPECT_EQ(unit->name(), "Plant");
  EXPECT_EQ(unit->version(), 4u);
  EXPECT_EQ(unit->align(), 8u);
  EXPECT_EQ(unit->nativeLib(), "libplant.so");
  EXPECT_FALSE(unit->debug());
  EXPECT_TRUE(unit->memProtection());
  EXPECT_TRUE(unit->file().empty());

  UnitSpec zeroAlign = sampleUnit();
  zeroAlign.align = 0;
  zeroAlign.debug = true;
  zeroAlign.memProtection = false;
  const UnitPtr other = loadSpec(zeroAlign, false);
  EXPECT_EQ(other->align(), 1u);
  EXPECT_EQ(other->align(13), 13u);
  EXPECT_TRUE(other->debug());
  EXPECT_FALSE(other->memProtection());
}

TEST(LoaderTest, AllInfoDecidesWhatIsLoaded) {
  for (const bool allInfo : {false, true}) {
    SCOPED_TRACE(allInfo ? "allInfo" : "no allInfo");
    const UnitSpec spec = sampleUnit();
    const UnitPtr unit = loadSpec(spec, allInfo);
    EXPECT_EQ(unit->hasAllInfo(), allInfo);
    EXPECT_EQ(unit->types().size(), allInfo ? 4u : 0u);
    EXPECT_EQ(unit->global().size(), allInfo ? 6u : 0u);
    EXPECT_EQ(unit->globalVars().size(), allInfo ? 4u : 0u);
    EXPECT_EQ(unit->globalVarsPersist().size(), allInfo ? 2u : 0u);
    EXPECT_EQ(unit->globalMem(), spec.globalMem);
    EXPECT_EQ(unit->globalMemPersist(), spec.globalMemPersist);
    EXPECT_EQ(function(*unit, "Main").parameters().size(), 4u);
    EXPECT_EQ(function(*unit, "Timer").parameters().size(), allInfo ? 4u : 0u);
    EXPECT_EQ(function(*unit, "Clamp").parameters().size(), allInfo ? 1u : 0u);
    EXPECT_EQ(unit->callables().size(), 5u);
  }
}

TEST(LoaderTest, EmptyMemoriesStayEmpty) {
  UnitSpec spec = sampleUnit();
  spec.globalMem.clear();
  spec.globalMemPersist.clear();
  spec.globals.clear();  // nothing can lie in them
  spec.persistentGlobals.clear();
  spec.pous[1].staticImage.clear();
  spec.pous[1].staticSection.clear();
  const UnitPtr unit = loadSpec(spec);
  EXPECT_TRUE(unit->globalMem().empty());
  EXPECT_TRUE(unit->globalMemPersist().empty());
  const auto& main = dynamic_cast<const Program&>(*unit->callables().at("Main"));
  EXPECT_EQ(main.staticImage(), nullptr);
  EXPECT_EQ(main.staticSection(), nullptr);
  EXPECT_EQ(main.staticSectionSize(), 0u);
}

TEST(LoaderTest, ProgramsKeepStaticImageAndSection) {
  const UnitPtr unit = loadSpec(sampleUnit(), false);
  const auto& main = dynamic_cast<const Program&>(*unit->callables().at("Main"));
  EXPECT_EQ(main.kind(), 2u);
  EXPECT_EQ(main.frameSize(), 64u);
  ASSERT_EQ(main.staticImageSize(), 12u);
  EXPECT_EQ(main.staticImage()[11], 0xA5);
  ASSERT_EQ(main.staticSectionSize(), 4u);
  EXPECT_EQ(main.staticSection()[3], 4);
  const Function& timer = function(*unit, "Timer");
  EXPECT_EQ(dynamic_cast<const Program*>(&timer), nullptr);
  EXPECT_EQ(timer.kind(), 4u);
  ASSERT_EQ(timer.staticSectionSize(), 3u);
  EXPECT_EQ(timer.staticSection()[0], 9);
  const Callable& action = *unit->callables().at("Main_Reset");
  EXPECT_EQ(action.kind(), 3u);
  EXPECT_NE(dynamic_cast<const Action*>(&action), nullptr);
  EXPECT_EQ(action.staticSection(), nullptr);
}

TEST(LoaderTest, FirstRecordOfANameWins) {
  struct Row {
    const char* name;
    void (*edit)(UnitSpec&);
    void (*check)(const Unit&);
  };
  const Row rows[] = {
      {"type",
       [](UnitSpec& u) { u.types.push_back(scalar("Point", DataType::BYTE, 1, 0)); },
       [](const Unit& unit) { EXPECT_EQ(unit.types().at("Point")->type, DataType::STRUCT); }},
      {"global across both sections",
       [](UnitSpec& u) {
         u.persistentGlobals.push_back(scalar("gCount", DataType::BYTE, 1, persistentAddress(0),
                                              Access::GlobalPersistent));
       },
       [](const Unit& unit) {
         EXPECT_EQ(unit.global().at("gCount")->type, DataType::DINT);
         EXPECT_EQ(unit.globalVarsPersist().size(), 2u);
       }},
      {"POU",
       [](UnitSpec& u) {
         PouSpec again = u.pous[1];
         again.frameSize = 999;
         u.pous.push_back(again);
       },
       [](const Unit& unit) { EXPECT_EQ(function(unit, "Main").frameSize(), 64u); }},
      {"action named like a POU",
       [](UnitSpec& u) { u.actions.push_back({"Main", {}}); },
       [](const Unit& unit) { EXPECT_EQ(unit.callables().at("Main")->kind(), 2u); }},
      {"names are case-sensitive",
       [](UnitSpec& u) { u.actions.push_back({"main", {}}); },
       [](const Unit& unit) { EXPECT_EQ(unit.callables().at("main")->kind(), 3u); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnitSpec spec = sampleUnit();
    row.edit(spec);
    const UnitPtr unit = loadSpec(spec);
    row.check(*unit);
  }
}

TEST(LoaderTest, GlobalTreesFollowTheAccess) {
  UnitSpec spec = sampleUnit();
  // A global of an access without a tree still counts for the index.
  spec.globals.push_back(scalar("gAaa", DataType::INT, 2, globalAddress(36), Access::Input));
  const UnitPtr unit = loadSpec(spec);
  // Key order: gAaa gCount gLimits gPoint gTimer pLog pMode.
  struct Row {
    const char* name;
    bool persistent;
    unsigned index;
    unsigned offset;
    std::size_t nested;
  };
  const Row rows[] = {
      {"gCount", false, 1, 0, 0},  {"gLimits", false, 2, 16, 0}, {"gPoint", false, 3, 8, 1},
      {"gTimer", false, 4, 24, 3}, {"pLog", true, 5, 0, 1},      {"pMode", true, 6, 32, 0},
  };
  ASSERT_EQ(unit->globalVars().size(), 4u);
  ASSERT_EQ(unit->globalVarsPersist().size(), 2u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& list = row.persistent ? unit->globalVarsPersist() : unit->globalVars();
    const Variable* found = nullptr;
    for (const Variable* v : list) {
      if (v->name() == row.name) found = v;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->index(), row.index);
    EXPECT_EQ(found->offset(), row.offset);
    EXPECT_EQ(found->linearOffset(), row.offset);
    EXPECT_EQ(found->memorySection(), row.persistent ? kPersistSection : kGlobalSection);
    EXPECT_EQ(found->variables().size(), row.nested);
    EXPECT_EQ(found->parent(), nullptr);
  }
}

TEST(LoaderTest, ConstantGlobalsHaveNoNestedVariables) {
  for (const Access access : {Access::GlobalConstant, Access::Global}) {
    SCOPED_TRACE(static_cast<int>(access));
    UnitSpec spec;
    spec.name = "U";
    spec.globals.push_back(structure("s", 4, globalAddress(0),
                                     {scalar("a", DataType::INT, 2, 0),
                                      scalar("b", DataType::INT, 2, 2)},
                                     access));
    spec.globalMem = Bytes(4, 0);
    const UnitPtr unit = loadSpec(spec);
    ASSERT_EQ(unit->globalVars().size(), 1u);
    const Variable& s = *unit->globalVars()[0];
    ASSERT_EQ(s.variables().size(), access == Access::Global ? 2u : 0u);
    if (access == Access::Global) {
      EXPECT_EQ(s.variables()[1]->name(), "b");
      EXPECT_EQ(s.variables()[1]->offset(), 2u);
      EXPECT_EQ(s.variables()[1]->memorySection(), kGlobalSection);
      EXPECT_EQ(s.variables()[1]->parent(), &s);
    }
  }
}

TEST(LoaderTest, NestedGlobalTreeOfUdtArrayAndFb) {
  const UnitPtr unit = loadSpec(sampleUnit());
  const Variable* point = nullptr;
  const Variable* timer = nullptr;
  for (const Variable* v : unit->globalVars()) {
    if (v->name() == "gPoint") point = v;
    if (v->name() == "gTimer") timer = v;
  }
  ASSERT_TRUE(point && timer);
  // UDT: one nested variable, the type itself, then its members.
  ASSERT_EQ(point->variables().size(), 1u);
  const Variable& type = *point->variables()[0];
  EXPECT_EQ(type.name(), "Point");
  EXPECT_EQ(type.type(), DataType::STRUCT);
  EXPECT_EQ(type.attribute(), "pragma");
  ASSERT_EQ(type.variables().size(), 2u);
  EXPECT_EQ(type.variables()[1]->name(), "y");
  EXPECT_EQ(type.variables()[1]->offset(), 4u);
  EXPECT_EQ(type.variables()[1]->index(), 1u);
  // FB: only the members of access 1, 2, 4 and 12, renumbered.
  ASSERT_EQ(timer->variables().size(), 3u);
  EXPECT_EQ(timer->variables()[2]->name(), "ET");
  EXPECT_EQ(timer->variables()[2]->index(), 2u);
  EXPECT_EQ(timer->variables()[2]->offset(), 8u);
  // ARRAY: the element and the dimensions.
  const Variable& log = *unit->globalVarsPersist()[0];
  ASSERT_EQ(log.variables().size(), 1u);
  EXPECT_EQ(log.variables()[0]->type(), DataType::LREAL);
  EXPECT_EQ(log.variables()[0]->offset(), 0u);
  EXPECT_EQ(log.dimensions(), (Variable::Dimensions{{1, 4}}));
  EXPECT_EQ(log.variables()[0]->memorySection(), kPersistSection);
}

TEST(LoaderTest, EnumKeepsOnlyTheNames) {
  UnitSpec spec = sampleUnit();
  spec.types[2].enumerators = {{"Off", 7}, {"Auto", 100}, {"Manual", 3}};
  const UnitPtr unit = loadSpec(spec);
  const Parameter& mode = *unit->types().at("Mode");
  EXPECT_EQ(mode.enumerators, (std::vector<std::string>{"Off", "Auto", "Manual"}));
  EXPECT_TRUE(mode.members.empty());
}

TEST(LoaderTest, GlobalTreeErrorsEndTheLoad) {
  struct Row {
    const char* name;
    DeclSpec global;
    const char* text;
  };
  const Row rows[] = {
      {"FB missing", fbInstance("g", "Nowhere", 4, globalAddress(0), Access::Global),
       "error R1005: Function block 'Nowhere' not found"},
      {"FB naming an action", fbInstance("g", "Main_Reset", 4, globalAddress(0), Access::Global),
       "error R1005: Function block 'Main_Reset' not found"},
      {"UDT missing", udt("g", "NoType", 4, globalAddress(0), Access::Global),
       "Data type 'NoType' not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnitSpec spec = sampleUnit();
    spec.globals.push_back(row.global);
    expectLoadError(spec, row.text);
    // Without allInfo no tree is built, so the image loads.
    EXPECT_TRUE(loadSpec(spec, false));
  }
}

// A global must lie inside the memory its access names; one that ends
// exactly at the end fits. The sample unit's globals fill both memories.
TEST(LoaderTest, GlobalsPastTheirMemoryEndTheLoad) {
  struct Row {
    const char* name;
    DeclSpec global;
    bool persistent;
    const char* text;  ///< empty: the unit loads
  };
  const Row rows[] = {
      {"ending at the end", scalar("gLast", DataType::DINT, 4, globalAddress(36), Access::Global), false, ""},
      {"one byte past the end", scalar("gOver", DataType::DINT, 4, globalAddress(37), Access::Global), false,
       "unit image: global variable 'gOver' of 4 bytes at offset 37 runs past the global memory of 40 bytes"},
      {"beyond the end", scalar("gFar", DataType::BYTE, 1, globalAddress(4096), Access::GlobalConstant), false,
       "unit image: global variable 'gFar' of 1 bytes at offset 4096 runs past the global memory of 40 bytes"},
      {"larger than the memory", array("gBig", scalar("", DataType::LREAL, 8, 0), {{0, 5}}, 48, globalAddress(0),
                                       Access::External),
       false, "unit image: global variable 'gBig' of 48 bytes at offset 0 runs past the global memory of 40 bytes"},
      {"an offset and size that wrap at 32 bits",
       scalar("gWrap", DataType::DINT, 32, globalAddress(0xFFFFFFF0u), Access::Global), false,
       "unit image: global variable 'gWrap' of 32 bytes at offset 4294967280 runs past the global memory of 40 bytes"},
      {"below the memory's base", scalar("gLow", DataType::DINT, 4, 16, Access::Global), false,
       "unit image: global variable 'gLow' of 4 bytes at offset 2147483665 runs past the global memory of 40 bytes"},
      {"persistent past its memory",
       scalar("pOver", DataType::LINT, 8, persistentAddress(32), Access::GlobalPersistent), true,
       "unit image: global variable 'pOver' of 8 bytes at offset 32 runs past the persistent global memory of 36 "
       "bytes"},
      {"an access without a memory is not placed", scalar("gNone", DataType::DINT, 4, 99999, Access::Input), false,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnitSpec spec = sampleUnit();
    (row.persistent ? spec.persistentGlobals : spec.globals).push_back(row.global);
    if (*row.text == 0) {
      EXPECT_TRUE(loadSpec(spec));
      continue;
    }
    expectLoadError(spec, row.text);
    // Without allInfo the declarations are not read, so the image loads.
    EXPECT_TRUE(loadSpec(spec, false));
  }
}

TEST(LoaderTest, ProgramsMayNameAnFbTypeAsGlobal) {
  UnitSpec spec = sampleUnit();
  spec.globals.push_back(fbInstance("gMain", "Main", 64, globalAddress(0), Access::Global));
  spec.globalMem.resize(64);
  const UnitPtr unit = loadSpec(spec);
  const Variable* g = nullptr;
  for (const Variable* v : unit->globalVars()) {
    if (v->name() == "gMain") g = v;
  }
  ASSERT_NE(g, nullptr);
  // start (Input) and t1 (Local) are members; where (Local) too; scratch (Temp) is not.
  ASSERT_EQ(g->variables().size(), 3u);
  EXPECT_EQ(g->variables()[1]->variables().size(), 3u);
}

DeclSpec nestedStructs(unsigned levels) {
  DeclSpec d = scalar("leaf", DataType::BYTE, 1, 0);
  for (unsigned i = 1; i < levels; ++i) {
    d = structure("s" + std::to_string(i), 1, 0, {d});
  }
  return d;
}

TEST(LoaderTest, NestingIsBoundedAtSixtyFourLevels) {
  UnitSpec spec = sampleUnit();
  spec.types.push_back(nestedStructs(Loader::kMaxNesting));
  const UnitPtr unit = loadSpec(spec);
  EXPECT_EQ(unit->types().size(), 5u);

  spec.types.back() = nestedStructs(Loader::kMaxNesting + 1);
  expectLoadError(spec, "nests deeper than 64 levels");
  // Programs always carry their parameters, so the bound holds without allInfo.
  spec.types.pop_back();
  spec.pous[1].parameters.push_back(nestedStructs(Loader::kMaxNesting + 1));
  expectLoadError(spec, "nests deeper than 64 levels", false);
}

TEST(LoaderTest, UnknownValuesAreKept) {
  UnitSpec spec;
  spec.name = "U";
  DeclSpec odd = scalar("odd", static_cast<DataType>(99), 4, globalAddress(0), Access::Global);
  DeclSpec strange = scalar("strange", DataType::DINT, 4, globalAddress(4), static_cast<Access>(77));
  spec.globals = {odd, strange};
  spec.globalMem = Bytes(8, 0);
  const UnitPtr unit = loadSpec(spec);
  EXPECT_EQ(static_cast<unsigned>(unit->global().at("odd")->type), 99u);
  EXPECT_EQ(static_cast<unsigned>(unit->global().at("strange")->access), 77u);
  ASSERT_EQ(unit->globalVars().size(), 1u);
  EXPECT_TRUE(unit->globalVars()[0]->variables().empty());
}

TEST(LoaderTest, EntryBytesWrapAtThirtyTwoBits) {
  UnitSpec spec = sampleUnit();
  // 24 × 0x0AAAAAAB = 2^32 + 8: eight bytes are skipped.
  spec.pous[2].entryCount = 0x0AAAAAABu;
  const std::string image = writeImage(spec);
  EXPECT_EQ(image.size(), writeImage(sampleUnit()).size() + 8 - 24);
  const UnitPtr unit = loadImage(image);
  EXPECT_EQ(unit->callables().size(), 5u);
}

TEST(LoaderTest, NullUnloadIsIgnored) { VirtualMachine::unload(nullptr); }

void expectSameDeclaration(const DeclSpec& spec, const Parameter& loaded) {
  SCOPED_TRACE(spec.name);
  EXPECT_EQ(loaded.name, spec.name);
  EXPECT_EQ(loaded.type, spec.type);
  EXPECT_EQ(loaded.access, spec.access);
  EXPECT_EQ(loaded.typeName, spec.typeName);
  EXPECT_EQ(loaded.size, spec.size);
  EXPECT_EQ(loaded.offset, spec.offset);
  EXPECT_EQ(loaded.attribute, spec.attribute);
  EXPECT_EQ(loaded.dimensions, spec.dimensions);
  std::vector<std::string> names;
  for (const Enumerator& e : spec.enumerators) names.push_back(e.name);
  EXPECT_EQ(loaded.enumerators, names);
  ASSERT_EQ(loaded.members.size(), spec.members.size());
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    expectSameDeclaration(spec.members[i], *loaded.members[i]);
  }
}

TEST(LoaderTest, WriterAndLoaderRoundTrip) {
  const UnitSpec spec = sampleUnit();
  const UnitPtr unit = loadSpec(spec, true, true);
  for (const DeclSpec& d : spec.types) expectSameDeclaration(d, *unit->types().at(d.name));
  for (const DeclSpec& d : spec.globals) expectSameDeclaration(d, *unit->global().at(d.name));
  for (const DeclSpec& d : spec.persistentGlobals) {
    expectSameDeclaration(d, *unit->global().at(d.name));
  }
  for (const PouSpec& p : spec.pous) {
    SCOPED_TRACE(p.name);
    const Function& f = function(*unit, p.name);
    EXPECT_EQ(f.name(), p.name);
    EXPECT_EQ(f.kind(), p.kind);
    EXPECT_EQ(f.frameSize(), p.frameSize);
    ASSERT_EQ(f.parameters().size(), p.parameters.size());
    for (std::size_t i = 0; i < p.parameters.size(); ++i) {
      expectSameDeclaration(p.parameters[i], *f.parameters()[i]);
    }
    EXPECT_EQ(Bytes(f.staticSection(), f.staticSection() + f.staticSectionSize()),
              p.staticSection);
  }
  for (const ActionSpec& a : spec.actions) EXPECT_EQ(unit->callables().at(a.name)->kind(), 3u);
}

}  // namespace
