#include <kivo/vm/SymbolManager.h>

#include <kivo/vm/DataType.h>
#include <kivo/vm/SymbolInfo.h>
#include <kivo/vm/Variable.h>

#include "SymbolFixture.h"
#include "symbols/SymbolManagerImpl.h"

#include <Pt/System/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::vm {

// What the tests look at inside a manager: how many symbols it holds and
// its lookup cache.
struct SymbolManagerTestAccess {
  static std::size_t symbols(SymbolManager& m) { return m.impl_->symbolCount(); }
  static std::map<std::string, const SymbolInfo*> cache(SymbolManager& m) {
    return {m.impl_->cache_.begin(), m.impl_->cache_.end()};
  }
};

}  // namespace kivo::vm

namespace {

using namespace kivo::vm;
using namespace kivo::vm::test;
using Access_ = kivo::vm::SymbolManagerTestAccess;

struct CollectingSink : Pt::System::LogSink {
  std::mutex m;
  std::vector<Pt::System::LogRecord> records;
  void write(const Pt::System::LogRecord& r) override {
    std::lock_guard<std::mutex> lock(m);
    if (r.logger == "kivo.vm.SymbolManager") records.push_back(r);
  }
  std::vector<std::pair<int, std::string>> take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::pair<int, std::string>> out;
    for (const auto& r : records) out.emplace_back(r.level, r.message);
    records.clear();
    return out;
  }
};

using Records = std::vector<std::pair<int, std::string>>;

class SymbolManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    previousSink_ = Pt::System::Logger::setSink(sink_);
    previousLevel_ = Pt::System::Logger::get("kivo.vm.SymbolManager").level();
    Pt::System::Logger::setLevel("kivo.vm.SymbolManager", 300);
  }
  void TearDown() override {
    Pt::System::Logger::setLevel("kivo.vm.SymbolManager", previousLevel_);
    Pt::System::Logger::setSink(previousSink_);
  }

  const Symbol& found(const std::string& path) {
    const Symbol* s = plant_.manager.find(path);
    if (s == nullptr) throw std::runtime_error("not found: " + path);
    return *s;
  }

  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::shared_ptr<Pt::System::LogSink> previousSink_;
  int previousLevel_ = 0;
  Plant plant_;
};

std::vector<std::string> walk(const Symbol* s) {
  std::vector<std::string> out;
  std::vector<const Symbol*> pending;
  // Depth first: children before the next sibling.
  std::function<void(const Symbol*)> visit = [&](const Symbol* at) {
    for (; at != nullptr; at = at->next()) {
      out.push_back(at->path());
      visit(at->first());
    }
  };
  visit(s);
  return out;
}

constexpr int kDINT = static_cast<int>(DataType::DINT);
constexpr int kINT = static_cast<int>(DataType::INT);
constexpr int kBOOL = static_cast<int>(DataType::BOOL);
constexpr int kLREAL = static_cast<int>(DataType::LREAL);
constexpr int kSTRUCT = static_cast<int>(DataType::STRUCT);
constexpr int kFB = static_cast<int>(DataType::FB);
constexpr int kENUM = static_cast<int>(DataType::ENUM);

// ---- attach -----------------------------------------------------------------

TEST_F(SymbolManagerTest, AttachListsGlobalsThenPersistentThenProgramVariables) {
  const struct {
    const char* name;
    unsigned section;
    unsigned linearOffset;
  } expected[] = {
      {".gCount", kGlobal, 0},       {".gLimits", kGlobal, 4},      {".gPos", kGlobal, 8},
      {".pCodes", kPersistent, 8},   {".pTotal", kPersistent, 0},   {"Main.counter", 0, 0},
      {"Main.flag", 0, 8},           {"Main.s", 0, 16},             {"Main.m", 0, 32},
      {"Main.pts", 0, 56},           {"Main.c", 0, 80},             {"Main.u", 0, 88},
      {"Main.sinner", 0, 96},        {"Aux.level", 1, 0},           {"Aux.cfg", 1, 8},
      {"Aux.big", 1, 16},
  };
  SymbolManager& m = plant_.manager;
  ASSERT_EQ(m.variableCount(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const Variable* v = m.at(i);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name(), expected[i].name);
    EXPECT_EQ(v->memorySection(), expected[i].section);
    EXPECT_EQ(v->linearOffset(), expected[i].linearOffset);
    EXPECT_EQ(v->index(), i);
  }
  EXPECT_EQ(m.at(m.variableCount()), nullptr);
  // tmp (access 6) and hidden (access 3) are not instance variables.
  EXPECT_EQ(plant_.main->instanceVariables().size(), 8u);
}

TEST_F(SymbolManagerTest, AttachingAgainKeepsNamesAndDettachForgetsEverything) {
  SymbolManager& m = plant_.manager;
  ASSERT_NE(m.find("Main.s.inner.x"), nullptr);
  m.attach(*plant_.unit, {plant_.main.get(), plant_.aux.get()});
  EXPECT_EQ(Access_::symbols(m), 0u);
  EXPECT_TRUE(Access_::cache(m).empty());
  EXPECT_EQ(m.at(0)->name(), ".gCount");
  EXPECT_EQ(m.at(5)->name(), "Main.counter");
  EXPECT_EQ(found("Main.s.inner.x").path(), "Main.s.inner.x");

  // A second manager on the same variables sees the same names.
  SymbolManager other;
  other.attach(*plant_.unit, {plant_.main.get(), plant_.aux.get()});
  EXPECT_EQ(other.at(5)->name(), "Main.counter");

  m.dettach();
  EXPECT_EQ(m.variableCount(), 0u);
  EXPECT_EQ(Access_::symbols(m), 0u);
  EXPECT_EQ(m.first(), nullptr);
  EXPECT_EQ(m.find(".gCount"), nullptr);
  m.attach(nullptr, {plant_.main.get()});
  EXPECT_EQ(m.variableCount(), 0u);
}

// ---- the tree ---------------------------------------------------------------

TEST_F(SymbolManagerTest, WalkVisitsChildrenBeforeSiblingsInDeclarationOrder) {
  std::vector<std::string> expected = {
      ".gCount", ".gLimits", ".gLimits.lo", ".gLimits.hi", ".gPos", ".gPos.x", ".gPos.y",
      ".pCodes", ".pCodes[0]", ".pCodes[1]", ".pTotal", "Main.counter", "Main.flag", "Main.s",
      "Main.s.a", "Main.s.inner", "Main.s.inner.x", "Main.s.inner.y", "Main.m"};
  for (int i = 1; i <= 3; ++i) {
    expected.push_back("Main.m[" + std::to_string(i) + "]");
    for (int j = 1; j <= 4; ++j)
      expected.push_back("Main.m[" + std::to_string(i) + "," + std::to_string(j) + "]");
  }
  expected.push_back("Main.pts");
  for (int i = 0; i <= 2; ++i) {
    const std::string e = "Main.pts[" + std::to_string(i) + "]";
    expected.insert(expected.end(), {e, e + ".x", e + ".y"});
  }
  expected.insert(expected.end(), {"Main.c", "Main.c.CU", "Main.c.Q", "Main.c.CV", "Main.u",
                                   "Main.u.x", "Main.u.y", "Main.sinner", "Aux.level", "Aux.cfg",
                                   "Aux.cfg.gain", "Aux.cfg.mode", "Aux.big"});
  for (int i = 1; i <= 10000; ++i) expected.push_back("Aux.big[" + std::to_string(i) + "]");

  const Symbol* first = plant_.manager.first();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(walk(first), expected);

  // A second walk hands out the same objects and creates none.
  const std::size_t count = Access_::symbols(plant_.manager);
  EXPECT_EQ(plant_.manager.first(), first);
  EXPECT_EQ(first->first(), nullptr);
  EXPECT_EQ(first->next()->first()->next(), first->next()->first()->next());
  walk(first);
  EXPECT_EQ(Access_::symbols(plant_.manager), count);
}

TEST_F(SymbolManagerTest, FindResolvesPathsToTheirPlaceAndType) {
  const struct {
    const char* path;
    const char* canonical;
    unsigned section, offset, size;
    int type;
  } rows[] = {
      {".gCount", ".gCount", kGlobal, 0, 4, kDINT},
      {"..gLimits.hi", ".gLimits.hi", kGlobal, 6, 2, kINT},
      {".GPOS.Y", ".gPos.y", kGlobal, 12, 4, kDINT},
      {".gPos", ".gPos", kGlobal, 8, 8, kSTRUCT},
      {".pTotal", ".pTotal", kPersistent, 0, 8, kLREAL},
      {".pCodes", ".pCodes", kPersistent, 8, 4, kINT},
      {".pCodes[1]", ".pCodes[1]", kPersistent, 10, 2, kINT},
      {"Main.counter", "Main.counter", 0, 0, 4, kDINT},
      {"main.FLAG", "Main.flag", 0, 8, 1, kBOOL},
      {"Main.s.inner.x", "Main.s.inner.x", 0, 20, 4, kDINT},
      {"MAIN.S.INNER.Y", "Main.s.inner.y", 0, 24, 2, kINT},
      {"Main.s..inner.x", "Main.s.inner.x", 0, 20, 4, kDINT},
      {"Main.m", "Main.m", 0, 32, 24, kINT},
      {"Main.m[2]", "Main.m[2]", 0, 40, 8, kINT},
      {"Main.m[2,]", "Main.m[2]", 0, 40, 8, kINT},
      {"Main.m[2,3]", "Main.m[2,3]", 0, 44, 2, kINT},
      {"Main.m[1,1]", "Main.m[1,1]", 0, 32, 2, kINT},
      {"Main.m[3,4]", "Main.m[3,4]", 0, 54, 2, kINT},
      {"Main.pts", "Main.pts", 0, 56, 24, kSTRUCT},
      {"Main.pts[2]", "Main.pts[2]", 0, 72, 8, kSTRUCT},
      {"Main.pts[1].y", "Main.pts[1].y", 0, 68, 4, kDINT},
      {"Main.c", "Main.c", 0, 80, 4, kFB},
      {"Main.c.cv", "Main.c.CV", 0, 82, 2, kINT},
      {"Main.u.x", "Main.u.x", 0, 88, 4, kDINT},
      {"Main.sinner", "Main.sinner", 0, 96, 2, kINT},
      {"Aux.level", "Aux.level", 1, 0, 2, kINT},
      {"Aux.cfg.mode", "Aux.cfg.mode", 1, 12, 4, kENUM},
      {"Aux.big[10000]", "Aux.big[10000]", 1, 16 + 2 * 9999, 2, kINT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const Symbol* s = plant_.manager.find(r.path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path(), r.canonical);
    EXPECT_EQ(s->memorySection(), r.section);
    EXPECT_EQ(s->offset(), r.offset);
    EXPECT_EQ(s->size(), r.size);
    EXPECT_EQ(s->dataType(), r.type);
    // The canonical path finds the same symbol again.
    EXPECT_EQ(plant_.manager.find(s->path()), s);
  }
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(SymbolManagerTest, ArrayLevelsAreNamedByTheirIndices) {
  const Symbol& level = found("Main.m[2]");
  const Symbol& element = found("Main.m[2,3]");
  EXPECT_EQ(level.name(), "[2]");
  EXPECT_EQ(element.name(), "[2,3]");
  EXPECT_EQ(element.parent(), &level);
  EXPECT_EQ(level.parent(), &found("Main.m"));
  EXPECT_EQ(found("Main.pts[1].y").parent()->name(), "[1]");
  EXPECT_EQ(found("Main.m").name(), "Main.m");
  EXPECT_EQ(found("Main.s.inner").name(), "inner");
  // The last element has no next sibling; an element of INT no child.
  EXPECT_EQ(found("Main.m[2,4]").next(), nullptr);
  EXPECT_EQ(found("Main.m[2,4]").first(), nullptr);
  EXPECT_EQ(found("Main.m[3]").next(), nullptr);
  EXPECT_EQ(found("Aux.cfg.mode").first(), nullptr);
}

TEST_F(SymbolManagerTest, MissesReturnNullLogAndLeaveTreeAndCacheAsBefore) {
  SymbolManager& m = plant_.manager;
  ASSERT_NE(m.find("Main.s.inner.x"), nullptr);
  const struct {
    const char* path;
    bool parseError;
  } rows[] = {
      {"Main.m[4]", false},        {"Main.m[0]", false},         {"Main.m[2,5]", false},
      {"Main.m[02]", false},       {"Main.m[ 1]", false},        {"Main.m[-1]", false},
      {"Main.m[2][3]", false},     {"Main.m[1,2,3]", false},     {"Main.m[2,,3]", false},
      {"Main.s.nope", false},      {"Main.s.inner.nope", false}, {"Main.s.inner.x.z", false},
      {"Main.flag.x", false},      {"Main.counter[0]", false},   {"Aux.cfg.mode.Off", false},
      {"Aux.big[10001]", false},   {"Main.pts[1].nope", false},  {"Main.pts[3]", false},
      {"Nope.x", false},           {".nope", false},             {"Main.tmp", false},
      {"Main.hidden", false},      {".", false},                 {"...", false},
      {"Main", true},              {"Main..x", true},            {"", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const std::size_t symbols = Access_::symbols(m);
    const auto cache = Access_::cache(m);
    sink_->take();
    EXPECT_EQ(m.find(r.path), nullptr);
    EXPECT_EQ(Access_::symbols(m), symbols);
    EXPECT_EQ(Access_::cache(m), cache);
    Records expected;
    if (r.parseError) expected.emplace_back(200, "parse variable path error");
    expected.emplace_back(300, std::string("Symbol '") + r.path + "' not found.");
    EXPECT_EQ(sink_->take(), expected);
  }
}

TEST_F(SymbolManagerTest, MissesAreNotLoggedBelowTheirLevel) {
  Pt::System::Logger::setLevel("kivo.vm.SymbolManager", 200);
  EXPECT_EQ(plant_.manager.find("Main.nope"), nullptr);
  EXPECT_EQ(plant_.manager.find("Main"), nullptr);
  EXPECT_EQ(sink_->take(), (Records{{200, "parse variable path error"}}));
  Pt::System::Logger::setLevel("kivo.vm.SymbolManager", 100);
  EXPECT_EQ(plant_.manager.find("Main"), nullptr);
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(SymbolManagerTest, LookupsStartAtTheDeepestCachedPrefix) {
  SymbolManager& m = plant_.manager;
  const Symbol* x = m.find("Main.s.inner.x");
  ASSERT_NE(x, nullptr);
  // Every matched level but the last is cached.
  EXPECT_EQ(Access_::cache(m).size(), 2u);
  const std::size_t symbols = Access_::symbols(m);
  EXPECT_EQ(m.find("main.S.Inner.X"), x);
  EXPECT_EQ(Access_::symbols(m), symbols);

  const Symbol* y = m.find("Main.s.inner.y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->parent(), x->parent());
  EXPECT_EQ(Access_::symbols(m), symbols + 1);

  // Finding the last of 10,000 elements creates its own symbol and its
  // array's, not one per element before it.
  const std::size_t before = Access_::symbols(m);
  ASSERT_NE(m.find("Aux.big[10000]"), nullptr);
  EXPECT_EQ(Access_::symbols(m), before + 2);
}

TEST_F(SymbolManagerTest, RepeatedLookupsFollowTheCache) {
  // Members whose names differ in case alone: a lookup goes through the
  // member that the cache holds for the prefix, so what a path finds can
  // change when a later lookup changes the cache.
  using namespace kivo::imagegen;
  UnitSpec spec;
  spec.name = "Twins";
  spec.align = 4;
  PouSpec pou;
  pou.name = "Main";
  pou.frameSize = 8;
  pou.parameters = {structure("s", 8, 0,
                              {scalar("In", DataType::DINT, 4, 0),
                               structure("in", 4, 4, {scalar("y", DataType::DINT, 4, 0)})})};
  spec.pous = {pou};
  auto unit = loadSpec(spec);
  auto program = loadProgram(*unit, "Main");
  SymbolManager m;
  m.attach(*unit, {program.get()});

  const Symbol* leaf = m.find("Main.s.in");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->dataType(), kDINT);
  EXPECT_EQ(m.find("Main.s.in"), leaf);
  const Symbol* y = m.find("Main.s.in.y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->offset(), 4u);
  EXPECT_EQ(m.find("Main.s.in"), y->parent());
  EXPECT_EQ(m.find("Main.s.in")->dataType(), kSTRUCT);
  EXPECT_EQ(m.find("Main.s.in.y"), y);

  // A miss rolls the cache back and leaves the answers as they were.
  const auto cache = Access_::cache(m);
  EXPECT_EQ(m.find("Main.s.in.y.z"), nullptr);
  EXPECT_EQ(Access_::cache(m), cache);
  EXPECT_EQ(m.find("Main.s.in"), y->parent());
  m.dettach();
  EXPECT_EQ(m.find("Main.s.in"), nullptr);
}

TEST_F(SymbolManagerTest, PrefixesThatSpellTheSameTextStayApart) {
  // Main.s.inner has the components "Main.s" and "inner"; Main.sinner has
  // the single component "Main.sinner": the same letters in a row.
  ASSERT_NE(plant_.manager.find("Main.s.inner.x"), nullptr);
  const Symbol& s = found("Main.sinner");
  EXPECT_EQ(s.path(), "Main.sinner");
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(found("Main.s.inner").size(), 8u);
}

TEST_F(SymbolManagerTest, SymbolFindFillsTheCallersCache) {
  const Symbol* s = plant_.manager.find("Main.s");
  ASSERT_NE(s, nullptr);
  std::map<std::string, const Symbol*> cache;
  const Symbol* x = s->find({"MAIN.S", "Inner", "x"}, 0, cache);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->path(), "Main.s.inner.x");
  EXPECT_EQ(cache, (std::map<std::string, const Symbol*>{{"main.s", s}, {"main.sinner", x->parent()}}));
  EXPECT_EQ(s->find({"Main.t"}, 0, cache), nullptr);
  EXPECT_EQ(s->find({"Main.s"}, 1, cache), nullptr);
  const Symbol* m = plant_.manager.find("Main.m");
  EXPECT_EQ(m->find({"Main.m", "[3]", "[3,4]"}, 0, cache)->offset(), 54u);
  EXPECT_EQ(m->find({"Main.m", "[3]", "[3,5]"}, 0, cache), nullptr);
}

// ---- read and write ---------------------------------------------------------

TEST_F(SymbolManagerTest, ReadAndWriteCopyTheSymbolsBytes) {
  SymbolManager& m = plant_.manager;
  Unit& unit = *plant_.unit;
  const unsigned char value[4] = {0x44, 0x33, 0x22, 0x11};
  unsigned char back[4] = {};

  // Program memory in the static block: through the frame's pointer.
  const Symbol& x = found("Main.s.inner.x");
  EXPECT_EQ(m.write(x, value, sizeof value, true, 0), 4u);
  EXPECT_EQ(std::memcmp(plant_.main->variableAddress(2) + 4, value, 4), 0);
  EXPECT_EQ(m.read(x, back, sizeof back, true, 0), 4u);
  EXPECT_EQ(std::memcmp(back, value, 4), 0);

  // A frame variable lives in the frame image.
  const unsigned char one = 1;
  EXPECT_EQ(m.write(found("Main.flag"), &one, 1, false, 0), 1u);
  EXPECT_EQ(*plant_.main->variableAddress(1), 1);

  // Global and persistent memory; the extra offset moves inside the region.
  EXPECT_EQ(m.write(found(".gPos.y"), value, 4, true, 0), 4u);
  EXPECT_EQ(std::memcmp(unit.globalMem().data() + 12, value, 4), 0);
  unit.globalMem()[4] = 0x5A;
  EXPECT_EQ(m.read(found(".gCount"), back, 4, true, 4), 4u);  // the bytes of .gLimits
  EXPECT_EQ(back[0], 0x5A);
  EXPECT_EQ(m.write(found(".pCodes[0]"), value, 2, true, 2), 2u);
  EXPECT_EQ(std::memcmp(unit.globalMemPersist().data() + 10, value, 2), 0);
  EXPECT_EQ(m.write(found("Main.m[3,4]"), value, 2, true, 0), 2u);
  EXPECT_EQ(m.read(found("Main.m[3,3]"), back, 4, true, 2), 2u);
  EXPECT_EQ(std::memcmp(back, value, 2), 0);
}

TEST_F(SymbolManagerTest, BadRegionsOffsetsAndBuffersCopyNothing) {
  const std::string range = "Read memory failed! Offset + Size out off range : total memory size ";
  const std::string wrongType = "Read memory failed! Wrong memory type.";
  const std::string small = "Read memory failed! Buffer to small)";
  const struct {
    const char* name;
    RawSymbol symbol;
    unsigned extra;
    std::uint64_t buffer;
    std::uint64_t result;
    std::string message;
  } rows[] = {
      {"global", {kGlobal, 12, 4}, 0, 8, 4, ""},
      {"global past the end", {kGlobal, 12, 4}, 1, 8, 0, range + "16 (BYTE)"},
      {"global extra offset", {kGlobal, 0, 8}, 8, 8, 8, ""},
      {"global extra offset past the end", {kGlobal, 0, 8}, 9, 8, 0, range + "16 (BYTE)"},
      {"buffer one byte short", {kGlobal, 0, 4}, 0, 3, 0, small},
      {"persistent", {kPersistent, 8, 4}, 0, 4, 4, ""},
      {"persistent past the end", {kPersistent, 10, 4}, 0, 4, 0, range + "12 (BYTE)"},
      {"inside a variable", {0, 18, 2}, 0, 2, 2, ""},
      {"padding after a variable", {0, 5, 1}, 0, 1, 0, range + "4 (BYTE)"},
      {"across two variables", {0, 2, 8}, 0, 8, 0, range + "4 (BYTE)"},
      {"after the last variable", {0, 98, 1}, 0, 1, 0, wrongType},
      {"extra offset wraps around", {0, 8, 1}, 0xFFFFFFFFu, 1, 0, range + "4 (BYTE)"},
      {"no such program", {2, 0, 1}, 0, 1, 0, wrongType},
      {"program section far off", {kGlobal - 1, 0, 1}, 0, 1, 0, wrongType},
      {"non-frame program variable", {1, 8, 8}, 0, 8, 8, ""},
  };
  Pt::System::Logger::setLevel("kivo.vm.SymbolManager", 200);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool write : {false, true}) {
      SCOPED_TRACE(write ? "write" : "read");
      const std::vector<unsigned char> before = plant_.unit->globalMem();
      std::vector<unsigned char> buffer(16, 0xCC);
      const std::uint64_t got =
          write ? plant_.manager.write(r.symbol, buffer.data(), r.buffer, true, r.extra)
                : plant_.manager.read(r.symbol, buffer.data(), r.buffer, true, r.extra);
      EXPECT_EQ(got, r.result);
      if (r.result == 0) {
        EXPECT_EQ(buffer, std::vector<unsigned char>(16, 0xCC));
        EXPECT_EQ(plant_.unit->globalMem(), before);
        EXPECT_EQ(sink_->take(), (Records{{200, r.message}}));
      } else {
        EXPECT_TRUE(sink_->take().empty());
      }
    }
  }
  // A null buffer is no buffer.
  EXPECT_EQ(plant_.manager.read(RawSymbol(kGlobal, 0, 4), nullptr, 4, true, 0), 0u);
  EXPECT_EQ(sink_->take(), (Records{{200, small}}));
}

TEST_F(SymbolManagerTest, SymbolsCopyLikeAPlainPlaceOfTheSameSectionOffsetAndSize) {
  // The manager's own symbols know the variable they lie in; with any extra
  // offset a copy must still go where a plain place's copy goes.
  using namespace kivo::imagegen;
  UnitSpec soloSpec;
  soloSpec.name = "Solo";
  PouSpec pou;
  pou.name = "Solo";
  pou.frameSize = 8;
  pou.parameters = {structure(
      "v", 4, 0, {scalar("lo", DataType::INT, 2, 0), scalar("hi", DataType::INT, 2, 2)})};
  soloSpec.pous = {pou};
  auto soloUnit = loadSpec(soloSpec);
  auto solo = loadProgram(*soloUnit, "Solo");
  SymbolManager soloManager;
  soloManager.attach(*soloUnit, {solo.get()});

  for (ProgramInfo* p : {plant_.main.get(), plant_.aux.get(), solo.get()}) {
    for (std::uint32_t k = 0; k < p->variables().size(); ++k) {
      unsigned char* bytes = p->variableAddress(k);
      for (unsigned i = 0; bytes != nullptr && i < p->variables()[k]->size(); ++i)
        bytes[i] = static_cast<unsigned char>(k * 37 + i + 1);
    }
  }
  const unsigned extras[] = {0,  1,  2,  3,     4,           6,          8, 12,
                             16, 20, 40, 20000, 0xFFFFFFF8u, 0xFFFFFFFFu};
  Pt::System::Logger::setLevel("kivo.vm.SymbolManager", 200);
  for (SymbolManager* m : {&plant_.manager, &soloManager}) {
    // Every symbol of the tree but the elements of an array after its third.
    std::vector<const Symbol*> symbols;
    std::function<void(const Symbol*)> visit = [&](const Symbol* at) {
      for (int element = 0; at != nullptr && element < 3; at = at->next()) {
        if (at->name().front() == '[') ++element;
        symbols.push_back(at);
        visit(at->first());
      }
    };
    visit(m->first());
    for (const Symbol* s : symbols) {
      const RawSymbol raw(s->memorySection(), s->offset(), s->size());
      for (unsigned extra : extras) {
        SCOPED_TRACE(s->path() + " + " + std::to_string(extra));
        std::vector<unsigned char> viaSymbol(s->size() + 1, 0xCC), viaPlace(s->size() + 1, 0xCC);
        const std::uint64_t symbolResult =
            m->read(*s, viaSymbol.data(), viaSymbol.size(), true, extra);
        const Records symbolRecords = sink_->take();
        EXPECT_EQ(symbolResult, m->read(raw, viaPlace.data(), viaPlace.size(), true, extra));
        EXPECT_EQ(symbolRecords, sink_->take());
        EXPECT_EQ(viaSymbol, viaPlace);
        // Writing back what was read changes nothing but must answer alike.
        EXPECT_EQ(m->write(*s, viaSymbol.data(), s->size(), true, extra),
                  m->write(raw, viaSymbol.data(), s->size(), true, extra));
        sink_->take();
      }
    }
  }
}

TEST_F(SymbolManagerTest, GlobalsWithoutGlobalMemoryHaveTheWrongMemoryType) {
  kivo::imagegen::UnitSpec spec;
  spec.name = "Bare";
  spec.globals = {kivo::imagegen::scalar("gX", DataType::DINT, 4, kivo::imagegen::globalAddress(0),
                                        Access::Global)};
  spec.globalMem = kivo::imagegen::Bytes(4, 0);
  auto unit = loadSpec(spec);
  // The loader refuses a global past its memory's end; the manager refuses
  // the copies of one that is anyway.
  unit->globalMem().clear();
  SymbolManager m;
  m.attach(*unit, {});
  const Symbol* g = m.find(".gX");
  ASSERT_NE(g, nullptr);
  unsigned char buffer[4] = {};
  EXPECT_EQ(m.read(*g, buffer, 4, true, 0), 0u);
  EXPECT_EQ(m.write(*g, buffer, 4, true, 0), 0u);
  EXPECT_EQ(sink_->take(), (Records{{200, "Read memory failed! Wrong memory type."},
                                    {200, "Read memory failed! Wrong memory type."}}));
}

// ---- locks ------------------------------------------------------------------

constexpr auto kPatience = std::chrono::seconds(10);

// Runs the copy on another thread while this one holds the lock, and tells
// whether it finished only after the lock was released.
template <class Copy>
bool waitsForTheLock(Pt::System::Mutex& lock, Copy copy) {
  std::atomic<bool> released{false};
  lock.lock();
  auto done = std::async(std::launch::async, [&] {
    copy();
    return released.load();
  });
  const bool finishedEarly = done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
  released = true;
  lock.unlock();
  return !finishedEarly && done.get();
}

TEST_F(SymbolManagerTest, ForeignThreadsTakeTheProgramAndGlobalLocks) {
  SymbolManager& m = plant_.manager;
  unsigned char buffer[8];
  const Symbol& counter = found("Main.counter");
  const Symbol& gCount = found(".gCount");
  EXPECT_TRUE(waitsForTheLock(plant_.main->mutex(), [&] { m.read(counter, buffer, 8, true, 0); }));
  EXPECT_TRUE(waitsForTheLock(plant_.unit->globalMutex(), [&] { m.write(gCount, buffer, 8, true, 0); }));
  EXPECT_TRUE(waitsForTheLock(plant_.unit->globalMutex(), [&] { m.read(found(".pTotal"), buffer, 8, true, 0); }));

  // Without lock nothing is waited for.
  plant_.main->mutex().lock();
  auto unlocked = std::async(std::launch::async, [&] { return m.read(counter, buffer, 8, false, 0); });
  EXPECT_EQ(unlocked.wait_for(kPatience), std::future_status::ready);
  plant_.main->mutex().unlock();
  EXPECT_EQ(unlocked.get(), 4u);
}

TEST_F(SymbolManagerTest, TheProgramsOwnTaskCopiesWithoutTheProgramLock) {
  SymbolManager& m = plant_.manager;
  const Symbol& counter = found("Main.counter");
  const Symbol& level = found("Aux.level");
  std::promise<std::uint64_t> ownResult, otherResult;
  // The cycle holds its program's lock, as the host's cycle does, and reads
  // its own variable and one of the other program.
  FunctionTask task(0, [&] {
    Pt::System::MutexLock cycle(plant_.main->mutex());
    unsigned char buffer[4];
    ownResult.set_value(m.read(counter, buffer, 4, true, 0));
    otherResult.set_value(m.read(level, buffer, 4, true, 0));
  });
  plant_.main->setTask(&task);
  plant_.aux->mutex().lock();
  task.start();
  auto own = ownResult.get_future();
  auto other = otherResult.get_future();
  EXPECT_EQ(own.wait_for(kPatience), std::future_status::ready);
  // Aux runs on no task: its lock is taken even on Main's task thread.
  EXPECT_NE(other.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  plant_.aux->mutex().unlock();
  EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready);
  task.stop();
  plant_.main->setTask(nullptr);
  EXPECT_EQ(own.get(), 4u);
  EXPECT_EQ(other.get(), 2u);
}

}  // namespace
