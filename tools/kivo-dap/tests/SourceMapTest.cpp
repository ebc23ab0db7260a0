#include <kivo/dap/SourceMap.h>

#include <gtest/gtest.h>

namespace kivo::dap {
namespace {

// Two POUs in one file (a function block from line 1, the program from line
// 9) and one in another file whose last component is the same name in a
// different folder than a third.
const char* const kManifest = R"({
  "tasks": [],
  "sourceMap": [
    {"file": "src/plant.st", "pou": "Filter", "line": 1, "statementLines": [5, 4]},
    {"file": "src/plant.st", "pou": "Main", "line": 9, "statementLines": [12, 14]},
    {"file": "lib/util.st", "pou": "Helper", "line": 1, "statementLines": [3]},
    {"file": "other/util.st", "pou": "Helper2", "line": 1, "statementLines": [2]}
  ]
})";

TEST(SourceMapTest, LinesLandOnTheNextStatementOfTheFile) {
  const SourceMap map = SourceMap::parse(kManifest);
  struct Case {
    const char* file;
    int line;
    const char* pou;
    int want;
    bool moved;
  };
  const Case cases[] = {
      {"src/plant.st", 4, "Filter", 4, false},  // a statement
      {"src/plant.st", 1, "Filter", 4, true},   // the header
      {"src/plant.st", 6, "Main", 12, true},    // after the block's last statement
      {"src/plant.st", 14, "Main", 14, false},
      {"/elsewhere/src/plant.st", 12, "Main", 12, false},  // by its last component
      {"lib/util.st", 1, "Helper", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line));
    const auto p = map.place(c.file, c.line);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pou, c.pou);
    EXPECT_EQ(p->line, c.want);
    EXPECT_EQ(p->moved, c.moved);
  }
  EXPECT_FALSE(map.place("src/plant.st", 15));  // no statement follows
  EXPECT_FALSE(map.place("nowhere.st", 1));
  EXPECT_FALSE(map.place("/x/util.st", 1));  // two files have that name
  EXPECT_EQ(map.fileOf("Main"), "src/plant.st");
  EXPECT_FALSE(map.fileOf("Nope"));
}

TEST(SourceMapTest, BadManifestsAreRefused) {
  for (const char* bad : {"not json", "{}", R"({"sourceMap": {}})", R"({"sourceMap": [{"file": "a.st"}]})",
                          R"({"sourceMap": [{"file": "a.st", "pou": "M", "line": "x", "statementLines": []}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SourceMap::parse(bad), SourceMapError);
  }
  EXPECT_THROW(SourceMap::load("no/such/manifest.app.json"), SourceMapError);
}

}  // namespace
}  // namespace kivo::dap
