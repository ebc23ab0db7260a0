#include <kivo/vm/VariablePath.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::vm::VariablePath;
using Components = std::vector<std::string>;

struct PathCase {
  const char* path;
  Components components;
};

TEST(VariablePathTest, SplitsPathsIntoComponents) {
  const PathCase cases[] = {
      {"Main.counter", {"Main.counter"}},
      {"Main.axis.pos", {"Main.axis", "pos"}},
      {".gTemp", {".gTemp"}},
      {"..gTemp.x", {".gTemp", "x"}},
      {"...gTemp", {".gTemp"}},
      {"Main.m[2,3].x", {"Main.m", "[2]", "[2,3]", "x"}},
      {"Main.a[1][4]", {"Main.a", "[1]", "[4]"}},
      {"Main.a[1,2,]", {"Main.a", "[1]", "[1,2]"}},
      {"Main.a[]", {"Main.a"}},
      {"Main.a[1,,2]", {"Main.a", "[1]", "[1,]", "[1,,2]"}},
      {"Main.var.", {"Main.var"}},
      {"Main.x..y", {"Main.x", "y"}},
      {"Main.a[ 1]", {"Main.a", "[ 1]"}},
      {"MAIN.Counter", {"MAIN.Counter"}},
      {"Main.a[1]x", {"Main.a", "[1]x]"}},
      {"Main.a[1]]", {"Main.a", "[1]"}},
      {"Main.a[", {"Main.a"}},
      {"Main.a]", {"Main.a]"}},
      {"Main.a[[1]", {"Main.a", "", "[1]"}},
      {"Main.s.[1]", {"Main.s", "", "[1]"}},
      {".g[0].m[-1,2]", {".g", "[0]", "m", "[-1]", "[-1,2]"}},
      {".gTemp..x", {".gTemp", "x"}},
      {".", {}},
      {"...", {}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VariablePath::parsePath(c.path), c.components);
  }
}

TEST(VariablePathTest, RejectsMalformedProgramPaths) {
  for (const char* path : {"Main", "Main..x", "", "Main.", "Main..", "counter[1]"}) {
    SCOPED_TRACE(path);
    try {
      VariablePath::parsePath(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "parse variable path error");
    }
  }
}

TEST(VariablePathTest, SplitsPartsAndIndexLists) {
  const PathCase parts[] = {
      {"a", {"a"}},       {"a[2,3]", {"a", "[2]", "[2,3]"}}, {"", {}},
      {"[", {""}},        {"a]", {"a]"}},                      {"a]b[1]", {"[a]b]", "[1]"}},
      {"x[1][2]", {"x", "[1]", "[2]"}},
  };
  for (const PathCase& c : parts) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VariablePath::parseArrayPath(c.path), c.components);
  }
  const PathCase lists[] = {
      {"", {}}, {"7", {"[7]"}}, {"1,2", {"[1]", "[1,2]"}}, {"1,", {"[1]"}}, {",", {"[]"}},
      {"1,,2", {"[1]", "[1,]", "[1,,2]"}},
  };
  for (const PathCase& c : lists) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VariablePath::parseArrayItem(c.path), c.components);
  }
}

}  // namespace
