#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/ga/client/Symbol.h>
#include <kivo/ga/client/SymbolManager.h>

#include "Fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::ga::client::Symbol;
using kivo::ga::client::SymbolManager;
using namespace kivo::ga::client::test;

class SymbolTest : public ::testing::Test {
protected:
  void SetUp() override {
    client = KivoGaClient_open("127.0.0.1", controller.port());
    ASSERT_NE(client, nullptr);
    manager.attach(client);
  }
  void TearDown() override {
    manager.dettach();
    KivoGaClient_close(client);
  }

  SampleController controller;
  KivoGaClientTag* client = nullptr;
  SymbolManager manager;
};

TEST_F(SymbolTest, FindsNodesWhereverTheyLie) {
  // Main.where is the type Path: ARRAY [0..9, -1..1] OF Point (8 bytes),
  // at linear offset 24 of Main's memory.
  struct Case {
    const char* path;
    std::uint32_t section, offset, size;
    KivoGaVariable_DataType type;
    const char* name;
    const char* fullPath;
  };
  const Case cases[] = {
      {".gCount", kGlobal, 0, 4, KivoGaType_DINT, ".gCount", ".gCount"},
      {".GCOUNT", kGlobal, 0, 4, KivoGaType_DINT, ".gCount", ".gCount"},
      {".gPoint.y", kGlobal, 12, 4, KivoGaType_DINT, "y", ".gPoint.y"},
      {".gTimer.ET", kGlobal, 32, 8, KivoGaType_TIME, "ET", ".gTimer.ET"},
      {".pLog[4]", kPersistent, 24, 8, KivoGaType_LREAL, ".pLog[4]", ".pLog[4]"},
      {"Main.t1.Q", 0, 9, 1, KivoGaType_BOOL, "Q", "Main.t1.Q"},
      {"main.WHERE[2]", 0, 24 + 48, 24, KivoGaType_STRUCT, "Path[2]", "Main.where[2]"},
      {"Main.where[2,0]", 0, 24 + 56, 8, KivoGaType_STRUCT, "Path[2,0]", "Main.where[2,0]"},
      {"Main.where[9,1].y", 0, 24 + 9 * 24 + 16 + 4, 4, KivoGaType_DINT, "y", "Main.where[9,1].y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Symbol* symbol = manager.find(c.path);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->memorySection(), c.section);
    EXPECT_EQ(symbol->offset(), c.offset);
    EXPECT_EQ(symbol->size(), c.size);
    EXPECT_EQ(symbol->dataType(), c.type);
    EXPECT_EQ(symbol->name(), c.name);
    EXPECT_EQ(symbol->path(), c.fullPath);
  }
}

TEST_F(SymbolTest, PathsThatNameNothingAreNotFound) {
  for (const char* path : {"Main", "Main..x", "", ".", ".nothing", "Main.where[10]", "Main.where[2,2]", "Main.where[ 1]",
                           ".gLimits.lo", ".pMode.A", "Main.scratch", "Main.t1.tmp", "Other.start"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(manager.find(path), nullptr);
  }
}

TEST_F(SymbolTest, EachLookupGivesANewSymbol) {
  const Symbol* a = manager.find(".gCount");
  const Symbol* b = manager.find(".gcount");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->path(), b->path());
}

TEST_F(SymbolTest, WalksFunctionBlockParametersInOrder) {
  const Symbol* fb = manager.find("Main.t1");
  ASSERT_NE(fb, nullptr);
  std::vector<std::string> members;
  for (const Symbol* s = fb->first(); s != nullptr; s = s->next()) {
    members.push_back(s->path());
    EXPECT_EQ(s->parent(), fb);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"Main.t1.IN", "Main.t1.Q", "Main.t1.ET"}));
}

TEST_F(SymbolTest, WalksTheTopLevelInListOrder) {
  int count = 0;
  for (const Symbol* s = manager.first(); s != nullptr; s = s->next()) {
    EXPECT_EQ(s->name(), KivoGaVariable_name(KivoGaClient_variable(client, count)));
    ++count;
  }
  EXPECT_EQ(count, KivoGaClient_variableCount(client));
}

TEST_F(SymbolTest, ArrayLevelsCoverEveryElementOnce) {
  const Symbol* where = manager.find("Main.where");
  ASSERT_NE(where, nullptr);
  int rows = 0, elements = 0;
  std::uint32_t expected = where->offset();
  for (const Symbol* row = where->first(); row != nullptr; row = row->next(), ++rows) {
    for (const Symbol* e = row->first(); e != nullptr; e = e->next(), ++elements) {
      EXPECT_EQ(e->offset(), expected);
      expected += e->size();
    }
  }
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(elements, 30);
  EXPECT_EQ(expected, where->offset() + 240);
}

TEST_F(SymbolTest, DettachForgetsTheClient) {
  ASSERT_NE(manager.first(), nullptr);
  manager.dettach();
  EXPECT_EQ(manager.first(), nullptr);
  EXPECT_EQ(manager.find(".gCount"), nullptr);
  manager.attach(client);
  EXPECT_NE(manager.find(".gCount"), nullptr);
}

TEST(SymbolManagerTest, DetachedManagerFindsNothing) {
  SymbolManager manager;
  EXPECT_EQ(manager.first(), nullptr);
  EXPECT_EQ(manager.find(".gCount"), nullptr);
}

}  // namespace
