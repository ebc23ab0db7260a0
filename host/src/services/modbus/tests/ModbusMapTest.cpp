// The Modbus layout of located variables, the map file and the manifest, and
// how a map resolves against the Demo example's variables.
#include "ModbusMap.h"

#include <kivo/host/Controller.h>

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kivo::host::modbus;
using kivo::host::Controller;
using kivo::host::ControllerOptions;

// Each row pins one point of the layout. A bit address is byte * 8 + bit, so %IX2.6 gives 2 * 8 +
// 6 = 22. %MW, %MD and %ML share the holding registers with %QW, starting at 1024, 2048 and 4096,
// and step by their width: %MD5 is 2048 + 5 * 2 = 2058 and %ML1023 is 4096 + 1023 * 4 = 8188.
TEST(ModbusMapTest, LocatedVariablesGetTheAddressesOfTheOpenPlcLayout) {
  struct Row {
    const char* location;
    const char* type;
    Table table;
    unsigned address;
    unsigned width;
  };
  // The highest index of an area guards its border with the next one: %MD1023 takes 4094 and 4095,
  // right below %ML0 at 4096. The lower-case row shows that neither the location nor the type name
  // depends on case.
  const Row rows[] = {
      {"%IX0.0", "BOOL", Table::kDiscreteInputs, 0, 1},
      {"%IX2.6", "BOOL", Table::kDiscreteInputs, 22, 1},
      {"%IX199.7", "BOOL", Table::kDiscreteInputs, 1599, 1},
      {"%QX0.1", "BOOL", Table::kCoils, 1, 1},
      {"%qx100.0", "bool", Table::kCoils, 800, 1},
      {"%IW0", "INT", Table::kInputRegisters, 0, 1},
      {"%IW1023", "UINT", Table::kInputRegisters, 1023, 1},
      {"%QW3", "WORD", Table::kHoldingRegisters, 3, 1},
      {"%MW0", "INT", Table::kHoldingRegisters, 1024, 1},
      {"%MW1023", "INT", Table::kHoldingRegisters, 2047, 1},
      {"%MD0", "DINT", Table::kHoldingRegisters, 2048, 2},
      {"%MD5", "REAL", Table::kHoldingRegisters, 2058, 2},
      {"%MD1023", "UDINT", Table::kHoldingRegisters, 4094, 2},
      {"%ML0", "LINT", Table::kHoldingRegisters, 4096, 4},
      {"%ML1023", "LREAL", Table::kHoldingRegisters, 8188, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    const auto address = locatedAddress(row.location, row.type);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, (LocatedAddress{row.table, static_cast<std::uint16_t>(row.address), row.width}));
  }
}

// locatedAddress has two ways to say no, and callers rely on the difference: an empty optional for
// a location the layout has no place for, and std::invalid_argument for one that is malformed or
// contradicts its type.
TEST(ModbusMapTest, LocationsOutsideTheLayoutAreNotServedAndBadOnesAreErrors) {
  // These yield no address but also no error: areas or sizes without a table, an index one past
  // the end such as %IW1024, and a word location with a second number.
  for (const auto& [location, type] : std::vector<std::pair<const char*, const char*>>{
           {"%IX200.0", "BOOL"}, {"%MX0.0", "BOOL"}, {"%IB0", "BYTE"}, {"%IW1024", "INT"},
           {"%MW1024", "INT"}, {"%QD0", "DINT"}, {"%ID2", "DINT"}, {"%IL0", "LINT"}, {"%IW1.2", "INT"}}) {
    SCOPED_TRACE(location);
    EXPECT_FALSE(locatedAddress(location, type).has_value());
  }
  // These throw: a missing percent sign, index or bit number, a bit above 7, unknown area or size
  // letters, and types whose size differs from the location's, such as the 32-bit DINT in the
  // 16-bit %QW0.
  for (const auto& [location, type] : std::vector<std::pair<const char*, const char*>>{
           {"IX0.0", "BOOL"}, {"%IX0", "BOOL"}, {"%IX0.8", "BOOL"}, {"%ZW0", "INT"}, {"%IQ0", "INT"},
           {"%QW", "INT"}, {"%QW-1", "INT"}, {"%QX0.0", "INT"}, {"%QW0", "DINT"}, {"%MD0", "INT"},
           {"%ML0", "REAL"}, {"%IX0.0", "WORD"}}) {
    SCOPED_TRACE(location);
    EXPECT_THROW(locatedAddress(location, type), std::invalid_argument);
  }
}

TEST(ModbusMapTest, RegistersCarryValuesInEitherWordOrder) {
  // Entries are filled in by hand here, without a build against symbols, so size (bytes in
  // memory), width (registers) and dataType must agree with each other for the conversions to make
  // sense.
  MapEntry e;
  e.size = 4;
  e.width = 2;
  e.dataType = 8;  // UDINT
  const std::uint32_t value = 0x12345678;
  std::uint16_t regs[4] = {};
  toRegisters(e, reinterpret_cast<const unsigned char*>(&value), regs);
  EXPECT_EQ(regs[0], 0x1234);
  EXPECT_EQ(regs[1], 0x5678);
  e.wordOrder = WordOrder::kLowFirst;
  toRegisters(e, reinterpret_cast<const unsigned char*>(&value), regs);
  EXPECT_EQ(regs[0], 0x5678);
  std::uint32_t back = 0;
  // Reads back the registers just written low word first, so the round trip holds only if both
  // directions honour the entry's word order.
  ASSERT_TRUE(fromRegisters(e, regs, reinterpret_cast<unsigned char*>(&back)));
  EXPECT_EQ(back, value);

  MapEntry l;
  l.size = 8;
  l.width = 4;
  l.dataType = 5;  // LINT
  // As a 64-bit pattern -2 is all ones except the lowest bit. With the default high-first order
  // the first register is therefore 0xFFFF and the last one 0xFFFE.
  const std::int64_t big = -2;
  toRegisters(l, reinterpret_cast<const unsigned char*>(&big), regs);
  EXPECT_EQ(regs[0], 0xFFFF);
  EXPECT_EQ(regs[3], 0xFFFE);

  MapEntry s;
  s.size = 1;
  s.width = 1;
  s.dataType = 2;  // SINT keeps its sign and refuses what it cannot hold
  // A one-byte value still fills a whole register, so the sign has to be extended: -5 becomes
  // 65536 - 5 = 65531, which is 0xFFFB. Plain zero extension would give 0x00FB.
  const signed char minus = -5;
  toRegisters(s, reinterpret_cast<const unsigned char*>(&minus), regs);
  EXPECT_EQ(regs[0], 0xFFFB);
  unsigned char byte = 0;
  // 300 lies above the SINT maximum of 127. The refusal comes back as a false result, not as an
  // exception and not as a truncated byte.
  const std::uint16_t tooBig = 300;
  EXPECT_FALSE(fromRegisters(s, &tooBig, &byte));
  // The same one-byte entry, now unsigned, takes the full range up to 255, so the limit follows
  // dataType and not size alone.
  s.dataType = 6;  // USINT
  const std::uint16_t ok = 255;
  EXPECT_TRUE(fromRegisters(s, &ok, &byte));
  EXPECT_EQ(byte, 255);
}

TEST(ModbusMapTest, MapFilesAndManifestsAreReadWithTheirErrorsNamed) {
  const auto entries = readMapEntries(nlohmann::json::parse(R"({"variables": [
      {"path": "Main.cycle", "table": "holding-registers", "address": 7, "wordOrder": "low-first"},
      {"path": "Main.toggle", "location": "%QX1.2"}]})"),
                                      "m.json");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].address, 7);
  EXPECT_EQ(entries[0].wordOrder, WordOrder::kLowFirst);
  EXPECT_EQ(entries[1].table, Table::kCoils);
  // The location %QX1.2 goes through the same layout as the manifest's: 1 * 8 + 2 = 10 in the
  // coils.
  EXPECT_EQ(entries[1].address, 10);

  struct Row {
    const char* json;
    const char* error;
  };
  // Each error text is only a fragment searched for in the message. The address rows sit one step
  // outside the range on either side, and the misspelt member is refused by name instead of being
  // ignored.
  const Row rows[] = {
      {R"([])", "expected a JSON object"},
      {R"({})", "'variables' is missing"},
      {R"({"variables": [{"table": "coils", "address": 0}]})", "variables[0]: 'path' is missing"},
      {R"({"variables": [{"path": "a", "table": "registers", "address": 0}]})", "unknown table 'registers'"},
      {R"({"variables": [{"path": "a", "table": "coils", "address": 65536}]})", "from 0 to 65535"},
      {R"({"variables": [{"path": "a", "table": "coils", "address": -1}]})", "from 0 to 65535"},
      {R"({"variables": [{"path": "a", "table": "coils", "address": 0, "wordOrder": "big"}]})", "unknown word order"},
      {R"({"variables": [{"path": "a", "table": "coils", "adress": 0}]})", "unknown member 'adress'"},
      {R"({"variables": [{"path": "a", "location": "%QW0", "address": 0}]})", "either a location or"},
      {R"({"variables": [{"path": "a", "location": "%IB0"}]})", "has no Modbus address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    // Only std::runtime_error is caught. A syntax error thrown by the JSON parser is of another
    // type and would end the test, so the rows must be valid JSON with wrong content.
    try {
      readMapEntries(nlohmann::json::parse(row.json), "m.json");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
      // rfind with position 0 can match only at the start, which makes this a prefix check: the
      // message has to begin with the source name passed in.
      EXPECT_EQ(std::string(e.what()).rfind("m.json", 0), 0u) << e.what();
    }
  }

  std::vector<std::string> skipped;
  const auto located = readLocatedVariables(nlohmann::json::parse(R"({"locatedVariables": [
      {"path": "Main.toggle", "location": "%IX0.1", "type": "BOOL"},
      {"path": "Main.cycle", "location": "%IB3", "type": "BYTE"}]})"),
                                            "app.json");
  // A manifest may hold locations Modbus can't serve, so %IB3 is reported through skipped and the
  // rest goes on. In a map file the same kind of location is an error, as the last row above
  // shows.
  const auto served = locatedEntries(located, "app.json", skipped);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].address, 1);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("%IB3"), std::string::npos);
  // A type that contradicts its location is not skipped. locatedAddress reports it as
  // std::invalid_argument, which is not a std::runtime_error, so locatedEntries has to turn it
  // into one.
  EXPECT_THROW(locatedEntries({{"Main.x", "%QW0", "REAL"}}, "app.json", skipped), std::runtime_error);
  EXPECT_EQ(manifestPath("dir/demo.kvu"), "dir/demo.app.json");
}

// Loads the Demo image but doesn't start the host: resolving a map needs the symbols and their
// types, not running tasks.
class ModbusMapDemoTest : public ::testing::Test {
protected:
  ModbusMapDemoTest() : host_(options(), out_, err_) { host_.load(); }
  // Static because the constructor calls it while host_ is still being initialised.
  static ControllerOptions options() {
    ControllerOptions o;
    o.image = KIVO_DEMO_IMAGE;
    return o;
  }
  std::vector<MapEntry> map(const char* json) { return readMapEntries(nlohmann::json::parse(json), "m.json"); }
  // Gives the text of a failed build so that callers can match on it. The built map itself is
  // dropped, and exceptions other than std::runtime_error pass through and fail the test.
  std::string buildError(std::vector<MapEntry> manifest, std::vector<MapEntry> mapFile) {
    try {
      ModbusMap::build(std::move(manifest), std::move(mapFile), host_.symbols());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  // The streams must stay declared before host_, which is handed both in its initialiser: members
  // are constructed in this order and destroyed in reverse, so they outlive it.
  std::ostringstream out_, err_;
  Controller host_;
};

TEST(ModbusMapTest, AJsonFileNamesTheLineOfEachValue) {
  const std::string path = ::testing::TempDir() + "modbus-json-lines-" + std::to_string(::getpid()) + ".json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // JsonFile opens it. The brackets and escaped quotes inside strings would mislead a line count
  // that merely matches brackets.
  std::ofstream(path) << R"({"note": "brackets ] } and \"quotes\" [, too",
 "variables": [
   {"path": "a"},
   {"path": "b",
    "nested": [1, [2, 3], {"x": "]"}]},
   {"path": "c"}
 ],
 "a/b": {"~": 7}})";
  const JsonFile file(path);
  const struct {
    const char* pointer;
    std::string where;
  } rows[] = {
      {"", path + ":1"},
      {"/variables/0", path + ":3"},
      {"/variables/1", path + ":4"},
      {"/variables/1/nested/2", path + ":5"},
      {"/variables/2", path + ":6"},
      {"/a~1b/~0", path + ":8"},
      {"/variables/3", path},  // none there
      {"/nothing", path},
      {"/note/0", path},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pointer);
    EXPECT_EQ(file.where(row.pointer), row.where);
  }
  try {
    readMapEntries(file);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), path + ":3: variables[0]: 'table' is missing");
  }
  std::remove(path.c_str());
}

TEST_F(ModbusMapDemoTest, ResolvesPathsAndWidthsAndIndexesEveryAddress) {
  // Main.cycle takes registers 10 and 11, so its neighbour at 12 just fits. A leading dot names a
  // global, and .gTotalCycles fills input registers 0 to 3.
  const auto built = ModbusMap::build({}, map(R"({"variables": [
      {"path": "Main.cycle", "table": "holding-registers", "address": 10},
      {"path": ".gTotalCycles", "table": "input-registers", "address": 0},
      {"path": "Main.motor.level", "table": "holding-registers", "address": 12},
      {"path": "Main.history[3]", "table": "holding-registers", "address": 13},
      {"path": "Main.toggle", "table": "discrete-inputs", "address": 5}]})"),
                                      host_.symbols());
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 9), nullptr);
  // A lookup by any register of a value finds its entry, not just by the first. The server can
  // thus recognise a request that touches the middle of a value.
  ASSERT_NE(built.at(Table::kHoldingRegisters, 11), nullptr);
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 11)->path, "Main.cycle");
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 10)->width, 2u);
  EXPECT_TRUE(built.at(Table::kHoldingRegisters, 10)->writable);
  EXPECT_EQ(built.at(Table::kInputRegisters, 3)->path, ".gTotalCycles");
  EXPECT_FALSE(built.at(Table::kInputRegisters, 0)->writable);
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 13)->path, "Main.history[3]");
  EXPECT_EQ(built.at(Table::kDiscreteInputs, 5)->path, "Main.toggle");
  // Tables are separate address spaces: the discrete input at 5 leaves coil 5 unmapped.
  EXPECT_EQ(built.at(Table::kCoils, 5), nullptr);
}

TEST_F(ModbusMapDemoTest, StartUpErrorsNameTheEntry) {
  struct Row {
    const char* json;
    const char* error;
  };
  // The range and overlap rows depend on the two registers of Main.cycle: at 65535 it would need
  // 65536 as well, and at 0 it covers 0-1, which collides with Main.ramp at 1-2.
  const Row rows[] = {
      {R"({"variables": [{"path": "Main.nothing", "table": "coils", "address": 0}]})",
       "variables[0] (Main.nothing): unknown variable path"},
      {R"({"variables": [{"path": "Main.motor", "table": "holding-registers", "address": 0}]})", "a structure"},
      {R"({"variables": [{"path": "Main.ramp", "table": "coils", "address": 0}]})", "REAL does not fit coils"},
      {R"({"variables": [{"path": "Main.toggle", "table": "holding-registers", "address": 0}]})",
       "BOOL does not fit holding-registers"},
      {R"({"variables": [{"path": "Main.cycle", "table": "holding-registers", "address": 65535}]})",
       "past address 65535"},
      {R"({"variables": [{"path": "Main.cycle", "location": "%MW0"}]})", "takes 2 registers"},
      {R"({"variables": [{"path": "Main.cycle", "table": "holding-registers", "address": 0},
                         {"path": "Main.ramp", "table": "holding-registers", "address": 1}]})",
       "variables[1] (Main.ramp): holding-registers 1-2 overlaps holding-registers 0-1 of Main.cycle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    const std::string error = buildError({}, map(row.json));
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
  std::vector<std::string> skipped;
  // DINT and UDINT are both two registers wide, so no size check can tell them apart. The build
  // has to compare the type the manifest declared with the one in the image.
  const std::string wrongType =
      buildError(locatedEntries({{"Main.cycle", "%MD0", "DINT"}}, "app.json", skipped), {});
  EXPECT_NE(wrongType.find("the manifest declares DINT, the image has UDINT"), std::string::npos) << wrongType;
}

TEST_F(ModbusMapDemoTest, TheMapFileOverridesTheManifest) {
  std::vector<std::string> skipped;
  auto manifest = locatedEntries({{"Main.cycle", "%MD0", "UDINT"},
                                  {"Main.motor.level", "%QW1", "UINT"},
                                  {"Main.toggle", "%QX0.0", "BOOL"}},
                                 "app.json", skipped);
  // The map file wins in two ways: by path, moving Main.cycle from %MD0 (2048) to 100, and by
  // address, where Main.history[0] displaces Main.motor.level from %QW1 (1). An overlap within one
  // source is an error, but here the manifest's entry gives way.
  const auto built = ModbusMap::build(std::move(manifest), map(R"({"variables": [
      {"path": "Main.cycle", "table": "holding-registers", "address": 100},
      {"path": "Main.history[0]", "table": "holding-registers", "address": 1}]})"),
                                      host_.symbols());
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 2048), nullptr) << "moved by the map file";
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 100)->path, "Main.cycle");
  EXPECT_EQ(built.at(Table::kHoldingRegisters, 1)->path, "Main.history[0]") << "took the manifest's address";
  EXPECT_EQ(built.at(Table::kCoils, 0)->path, "Main.toggle");
  // Four distinct variables were named, and Main.motor.level has lost its address, which leaves
  // Main.cycle, Main.history[0] and Main.toggle.
  EXPECT_EQ(built.entries().size(), 3u);
}

TEST(ModbusMapTest, ConstantsAreServedButNeverWritten) {
  namespace gen = kivo::imagegen;
  gen::UnitSpec spec;
  spec.name = "Consts";
  // Two 2-byte INT globals lie side by side at offsets 0 and 2, which is why globalMem below has 4
  // bytes. They differ in access, the one property under test.
  spec.globals.push_back(gen::scalar("kLimit", kivo::vm::DataType::INT, 2, gen::globalAddress(0),
                                     kivo::vm::Access::GlobalConstant));
  spec.globals.push_back(gen::scalar("gValue", kivo::vm::DataType::INT, 2, gen::globalAddress(2)));
  spec.globals.back().access = kivo::vm::Access::Global;
  spec.globalMem = gen::Bytes(4, 0);
  std::istringstream image(gen::writeImage(spec));
  // The custom deleter hands the unit back through VirtualMachine::unload instead of delete, also
  // when the assertion below leaves the test early.
  std::unique_ptr<kivo::vm::Unit, void (*)(kivo::vm::Unit*)> unit(
      kivo::vm::VirtualMachine::load(image, {}, true, true), [](kivo::vm::Unit* u) { kivo::vm::VirtualMachine::unload(u); });
  ASSERT_NE(unit, nullptr);
  kivo::vm::SymbolManager symbols;
  symbols.attach(*unit, {});
  const auto built = ModbusMap::build({}, readMapEntries(nlohmann::json::parse(R"({"variables": [
      {"path": ".kLimit", "table": "holding-registers", "address": 0},
      {"path": ".gValue", "table": "holding-registers", "address": 1}]})"),
                                                         "m.json"),
                                      symbols);
  EXPECT_TRUE(built.at(Table::kHoldingRegisters, 0)->constant);
  // Holding registers are otherwise writable, so the refusal must come from the symbol's access.
  // The plain global next to it proves that the table alone doesn't block writes.
  EXPECT_FALSE(built.at(Table::kHoldingRegisters, 0)->writable);
  EXPECT_TRUE(built.at(Table::kHoldingRegisters, 1)->writable);
  // The symbols are detached while the unit is still loaded; unit is released only at the end of
  // the scope.
  symbols.dettach();
}

}  // namespace
