// The tool's own check of points against the engine's test unit image.
#include "ToolCommand.h"
#include "UnitCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kivo::dbg;

TEST(UnitCheckTest, PointsTheUnitCannotReachAreRefusedWithAReason) {
  const UnitCheck unit(KIVO_ENGINE_IMAGE);
  struct Case {
    const char* line;
    const char* reason;  // "" when the point may go to the server
  } const cases[] = {
      {"break Counter 12", ""},
      {"break Adder 3", ""},
      {"break Counter 12 if Counter.count > 5", ""},
      {"break Counter 12 if Counter.COUNT == Counter.tick", ""},
      {"break Counter 12 if .gCount >= -1", ""},
      {"trace Counter 11 \"x\" if .gLimit != 0", ""},
      {"trace Counter 11 \"x\" if gLimit != 0", "'gLimit' is not a variable path"},
      {"break Nope 12", "the unit has no POU Nope"},
      {"break counter 12", "the unit has no POU counter (names are matched as written: Counter)"},
      {"break Counter 0", "line 0 is not a line of Counter"},
      {"break Counter 12 if Counter.nothing == 1", "program Counter has no variable nothing"},
      {"break Counter 12 if Other.count == 1", "the unit has no program Other"},
      {"break Counter 12 if Counter.count == Counter.gone", "program Counter has no variable gone"},
      {"break Counter 12 if .gNone == 1", "the unit has no global variable gNone"},
      {"break Counter 12 if Counter.count.x == 1", "'Counter.count.x': count has no member x"},
      {"break Counter 12 if Counter.count[1] == 1", "'Counter.count[1]': not an array before [1]"},
      {"trace Nope 1 \"x\"", "the unit has no POU Nope"},
      {"delete Nope 1", ""},  // removing is never refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(unit.refuse(parseToolCommand(c.line).command), c.reason);
  }
}

// A compiled application: its manifest's source map says which lines hold
// a statement (line 45 of the demo is "cycle := cycle + 1;", 44 an END_IF).
TEST(UnitCheckTest, ALineWithoutAStatementIsRefusedWhenTheSourceMapIsAtHand) {
  const UnitCheck unit(KIVO_DEMO_IMAGE);
  ASSERT_TRUE(unit.hasSourceMap());
  EXPECT_EQ(unit.refuse(parseToolCommand("break Main 45").command), "");
  EXPECT_EQ(unit.refuse(parseToolCommand("trace Main 43 \"x\"").command), "");
  EXPECT_EQ(unit.refuse(parseToolCommand("break Main 44").command), "line 44 of Main holds no statement (try 43 or 45)");
  EXPECT_EQ(unit.refuse(parseToolCommand("break Main 1").command), "line 1 of Main holds no statement (try 40)");
  EXPECT_EQ(unit.refuse(parseToolCommand("break Main 45 if Main.cycle >= 5").command), "");
  // The engine's hand-made image has no manifest: lines are not checked.
  EXPECT_FALSE(UnitCheck(KIVO_ENGINE_IMAGE).hasSourceMap());
}

TEST(UnitCheckTest, AFileThatIsNoUnitImageIsNamedSo) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kivo-dbg-unit-check";
  std::filesystem::create_directories(dir);
  const std::string text = (dir / "notes.txt").string();
  std::ofstream(text) << "not an image\n";
  for (const std::string& file : {text, dir.string(), (dir / "missing.kvu").string()}) {
    SCOPED_TRACE(file);
    try {
      UnitCheck check(file);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), file + " is not a Kivo unit image");
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
