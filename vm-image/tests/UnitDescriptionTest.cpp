#include <kivo/imagegen/UnitDescription.h>

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/Json.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace kivo::imagegen;
using kivo::vm::Access;
using kivo::vm::DataType;

TEST(UnitDescriptionTest, ReadsEveryField) {
  const UnitSpec u = parseUnitDescription(R"({
    "name": "U", "version": 5, "revision": 7, "align": 4, "nativeLib": "lib.so",
    "debug": false, "memProtection": false,
    "types": [{"name": "E", "type": "ENUM", "enumerators": ["A", {"name": "B", "value": 7}, "C"]}],
    "globals": [{"name": "g", "type": "ARRAY", "access": "Global", "size": 8, "offset": 4,
                 "element": {"name": "", "type": 4, "size": 4}, "dimensions": [[-1, 0]]},
                {"name": "h", "type": "INT", "access": 9, "address": 12}],
    "globalMem": [1, 2, 255],
    "persistentGlobals": [{"name": "p", "type": "STRUCT", "access": "GlobalPersistent",
                           "members": [{"name": "m", "type": "BYTE", "attribute": "x",
                                        "extension": "0a0B"}]}],
    "globalMemPersist": {"size": 3, "fill": 9},
    "pous": [{"name": "F", "kind": "function", "frameSize": 8, "staticSection": "01 02",
              "entryCount": 2, "skippedBlock": [7]},
             {"name": "P", "staticImage": "ff", "parameters": [{"name": "i", "type": "BOOL"}]}],
    "actions": ["A1", {"name": "A2", "skippedBlock": "00"}]
  })");
  EXPECT_EQ(u.version, 5u);
  EXPECT_EQ(u.revision, 7u);
  EXPECT_EQ(u.align, 4u);
  EXPECT_FALSE(u.debug || u.memProtection);
  ASSERT_EQ(u.types[0].enumerators.size(), 3u);
  EXPECT_EQ(u.types[0].enumerators[1].value, 7u);
  EXPECT_EQ(u.types[0].enumerators[2].value, 8u);
  EXPECT_EQ(u.globals[0].offset, kGlobalBase + 4);
  EXPECT_EQ(u.globals[0].members[0].type, DataType::DINT);
  EXPECT_EQ(u.globals[0].dimensions, (std::vector<kivo::vm::Dimension>{{-1, 0}}));
  EXPECT_EQ(u.globals[1].offset, 12u);
  EXPECT_EQ(u.globals[1].access, Access::GlobalConstant);
  EXPECT_EQ(u.globalMem, (Bytes{1, 2, 255}));
  EXPECT_EQ(u.persistentGlobals[0].offset, kGlobalPersistBase);
  EXPECT_EQ(u.persistentGlobals[0].members[0].offset, 0u);
  EXPECT_EQ(u.persistentGlobals[0].members[0].extension, (Bytes{10, 11}));
  EXPECT_EQ(u.globalMemPersist, (Bytes{9, 9, 9}));
  EXPECT_EQ(u.pous[0].kind, 1u);
  EXPECT_EQ(u.pous[0].staticSection, (Bytes{1, 2}));
  EXPECT_EQ(u.pous[1].kind, 2u);
  EXPECT_EQ(u.pous[1].parameters[0].access, Access::Local);
  EXPECT_EQ(u.actions[1].skippedBlock, (Bytes{0}));
}

TEST(UnitDescriptionTest, ErrorsPointAtTheValue) {
  struct Row {
    std::string json;
    std::string text;
  };
  const Row rows[] = {
      {R"({"name": "U", "nmae": 1})", "1:23: unknown key \"nmae\""},
      {R"({})", "1:1: missing key \"name\""},
      {"{\"name\": \"U\",\n \"types\": [{\"name\": \"T\", \"type\": \"DWROD\"}]}",
       "2:34: unknown data type \"DWROD\""},
      {R"({"name": "U", "align": -1})", "1:24: expected an integer from 0 to 4294967295, found -1"},
      {R"({"name": "U", "globalMem": "abc"})", "1:28: odd number of hex digits"},
      {R"({"name": "U", "types": [{"name": "A", "type": "ARRAY"}]})",
       "1:25: missing key \"element\""},
      {R"({"name": "U", "types": [{"name": "A", "type": "INT", "address": 1}]})",
       "1:65: \"address\" is only for top-level globals"},
      {R"({"name": "U", "pous": [{"name": "F", "kind": 1, "staticImage": "00"}]})",
       "1:64: only a program (kind 2) has a static image"},
      {R"({"name": "U",})", "1:14: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{\"name\": \"U\",\n \"name\": \"V\"}", "2:2: duplicate key \"name\""},
      {R"({"name": "U", "types": [{"name": "A", "type": 1, "name": "B"}]})", "1:50: duplicate key \"name\""},
      {R"({"name": "U", "version": 1e999})", "1:26: number out of range: 1e999"},
      {R"({"name": "U", "version": 18446744073709551616})",
       "1:26: expected an integer from 0 to 18446744073709551615, found 18446744073709551616"},
      {R"({"name": "U", "align": 4.0})", "1:24: expected an integer from 0 to 4294967295, found 4.0"},
      {"{\"name\": \"\xc3\xa9\", \"x\": 1}", "1:20: unknown key \"x\""},
      {"{\"name\": \"\xc3\"}", "1:12: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc3\"'"},
      {R"({"name": "U", "types": )" + std::string(300, '['), "1:279: nesting deeper than 256 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json.substr(0, 80));
    try {
      parseUnitDescription(row.json);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.what(), row.text);
    }
  }
}

TEST(UnitDescriptionTest, TheExampleLoads) {
  std::ifstream file(KIVO_IMAGEGEN_EXAMPLE);
  std::stringstream text;
  text << file.rdbuf();
  std::istringstream image(writeImage(parseUnitDescription(text.str())));
  kivo::vm::Unit* unit = kivo::vm::VirtualMachine::load(image, {"Main"}, true, true);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->name(), "Conveyor");
  EXPECT_EQ(unit->globalVars().size(), 2u);
  EXPECT_EQ(unit->globalVarsPersist().size(), 1u);
  EXPECT_EQ(unit->globalMem().size(), 68u);
  const auto& main = dynamic_cast<const kivo::vm::Program&>(*unit->callables().at("Main"));
  EXPECT_EQ(main.parameters().size(), 2u);
  EXPECT_EQ(main.staticImageSize(), 8u);
  kivo::vm::VirtualMachine::unload(unit);
}

TEST(UnitDescriptionTest, WriterRefusesWhatNoImageHolds) {
  UnitSpec u;
  u.name = std::string("a\0b", 3);
  EXPECT_THROW(writeImage(u), std::invalid_argument);
  UnitSpec arrays;
  arrays.name = "U";
  arrays.types.push_back(scalar("A", DataType::ARRAY, 4, 0));
  EXPECT_THROW(writeImage(arrays), std::invalid_argument);
}

}  // namespace
