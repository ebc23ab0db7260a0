// The state of a running application moved into a changed one, both
// compiled from Structured Text (change/before.st, change/after.st).
#include <kivo/host/Controller.h>
#include <kivo/host/StateTransfer.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivo::host::Controller;
using kivo::host::ControllerOptions;
using kivo::host::StateTransfer;
using kivo::host::TransferAction;
using kivo::host::TransferEntry;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<kivo::vm::ProgramInfo*> instances(Controller& host) {
  std::vector<kivo::vm::ProgramInfo*> list;
  for (const auto& p : host.programs()) list.push_back(&p->instance());
  return list;
}

/// One application loaded, its cycles run on the test's thread.
struct Loaded {
  explicit Loaded(const char* image) {
    ControllerOptions options;
    options.image = image;
    options.period = 1ms;
    host = std::make_unique<Controller>(options, out, err);
    host->load();
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) host->programs().front()->runCycle();
  }
  template <class T>
  T value(const std::string& path) {
    const auto* symbol = host->symbols().find(path);
    EXPECT_NE(symbol, nullptr) << path;
    T v{};
    if (symbol == nullptr) return v;
    EXPECT_EQ(symbol->size(), sizeof v) << path;
    host->symbols().read(*symbol, reinterpret_cast<unsigned char*>(&v), sizeof v, true, 0);
    return v;
  }
  std::string text(const std::string& path) {
    const auto* symbol = host->symbols().find(path);
    EXPECT_NE(symbol, nullptr) << path;
    if (symbol == nullptr) return {};
    std::vector<unsigned char> bytes(symbol->size());
    host->symbols().read(*symbol, bytes.data(), bytes.size(), true, 0);
    return std::string(reinterpret_cast<const char*>(bytes.data()));
  }

  std::ostringstream out, err;
  std::unique_ptr<Controller> host;
};

const TransferEntry* entry(const kivo::host::TransferReport& report, const std::string& path) {
  for (const auto& e : report.entries)
    if (e.path == path) return &e;
  return nullptr;
}

class StateTransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    before_.cycles(7);
    transfer_ = std::make_unique<StateTransfer>(before_.host->unit(), instances(*before_.host), after_.host->unit(),
                                                instances(*after_.host));
  }

  Loaded before_{KIVO_CHANGE_BEFORE};
  Loaded after_{KIVO_CHANGE_AFTER};
  std::unique_ptr<StateTransfer> transfer_;
};

TEST_F(StateTransferTest, ReportsWhatHappensToEachVariable) {
  struct Row {
    std::string path;
    TransferAction action;
    std::string oldType, newType;
  };
  const std::vector<Row> rows = {
      {".gCount", TransferAction::Kept, "DINT", "DINT"},
      {".rTotal", TransferAction::Kept, "UDINT", "UDINT"},
      {".gWide", TransferAction::Converted, "INT", "DINT"},
      {".gBits", TransferAction::Converted, "BYTE", "WORD"},
      {".gText", TransferAction::Converted, "STRING[8]", "STRING[20]"},
      {".gRetyped", TransferAction::Reset, "BOOL", "TIME"},
      {".gRemoved", TransferAction::Dropped, "BOOL", ""},
      {".gNew", TransferAction::Added, "", "INT"},
      {"Main.cycle", TransferAction::Kept, "UDINT", "UDINT"},
      {"Main.timer", TransferAction::Kept, "TON", "TON"},
      {"Main.counter", TransferAction::Kept, "CTU", "CTU"},
      {"Main.edge", TransferAction::Kept, "R_TRIG", "R_TRIG"},
      {"Main.rises", TransferAction::Kept, "DINT", "DINT"},
      {"Main.once", TransferAction::Kept, "R_TRIG", "R_TRIG"},
      {"Main.onceRises", TransferAction::Kept, "INT", "INT"},
      {"Main.tallied", TransferAction::Kept, "DINT", "DINT"},
      {"Main.stage.steps", TransferAction::Converted, "INT", "DINT"},
      {"Main.stage.fresh", TransferAction::Added, "", "INT"},
      {"Main.stage.last", TransferAction::Dropped, "BOOL", ""},
      {"Main.speed", TransferAction::Converted, "REAL", "LREAL"},
      {"Main.small", TransferAction::Converted, "USINT", "INT"},
      {"Main.level", TransferAction::Converted, "INT", "LREAL"},
      {"Main.mode", TransferAction::Reset, "INT", "BOOL"},
      {"Main.gone", TransferAction::Dropped, "INT", ""},
      {"Main.added", TransferAction::Added, "", "INT"},
      {"Main.edits", TransferAction::Added, "", "UDINT"},
      {"Main.table", TransferAction::Converted, "ARRAY[0..4] OF INT", "ARRAY[0..9] OF INT"},
      {"Main.table[new]", TransferAction::Added, "", "INT"},
      {"Main.shrink", TransferAction::Converted, "ARRAY[1..6] OF DINT", "ARRAY[1..3] OF DINT"},
      {"Main.shrink[old]", TransferAction::Dropped, "DINT", ""},
      {"Main.pos.x", TransferAction::Kept, "INT", "INT"},
      {"Main.pos.y", TransferAction::Converted, "INT", "DINT"},
      {"Main.pos.z", TransferAction::Added, "", "INT"},
  };
  const auto& report = transfer_->report();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto* e = entry(report, row.path);
    ASSERT_NE(e, nullptr) << report.text();
    EXPECT_EQ(e->action, row.action) << report.text();
    EXPECT_EQ(e->oldType, row.oldType);
    EXPECT_EQ(e->newType, row.newType);
  }
  // Nothing else: every variable is named once, and the temporaries and
  // references of neither side are.
  EXPECT_EQ(report.entries.size(), rows.size() + 1) << report.text();  // Main.i, kept
  EXPECT_THAT(report.text(), HasSubstr("converted .gWide (INT -> DINT)\n"));
  EXPECT_THAT(report.text(false), ::testing::Not(HasSubstr("kept ")));
  const auto strict = report.strictViolations();
  ASSERT_EQ(strict.size(), 6u) << report.text();
  EXPECT_EQ(report.count(TransferAction::Reset), 2u);
  EXPECT_EQ(report.count(TransferAction::Dropped), 4u);
}

TEST_F(StateTransferTest, MovesValuesByPathAndType) {
  transfer_->apply();
  // Kept: the counter, the function blocks with their inner state, the
  // retained global.
  EXPECT_EQ(after_.value<std::uint32_t>("Main.cycle"), 7u);
  EXPECT_EQ(after_.value<std::int32_t>(".gCount"), 7);
  EXPECT_EQ(after_.value<std::uint32_t>(".rTotal"), 14u);
  EXPECT_EQ(after_.value<std::int16_t>("Main.counter.CV"), 3);
  EXPECT_EQ(after_.value<std::int32_t>("Main.rises"), 3);
  EXPECT_TRUE(after_.value<bool>("Main.timer.IN"));
  // A changed function block keeps its matching members.
  EXPECT_EQ(after_.value<std::int32_t>("Main.stage.steps"), 7);
  EXPECT_EQ(after_.value<std::int16_t>("Main.stage.fresh"), 4);
  EXPECT_EQ(after_.value<std::int32_t>("Main.tallied"), 7);
  // Converted.
  EXPECT_EQ(after_.value<std::int32_t>(".gWide"), -5);
  EXPECT_EQ(after_.value<std::uint16_t>(".gBits"), 0xA5u);
  EXPECT_EQ(after_.text(".gText"), "abc");
  EXPECT_EQ(after_.value<double>("Main.speed"), 1.5);
  EXPECT_EQ(after_.value<std::int16_t>("Main.small"), 200);
  EXPECT_EQ(after_.value<double>("Main.level"), -7.0);
  // Added and reset: the new initial values.
  EXPECT_EQ(after_.value<std::int16_t>(".gNew"), 42);
  EXPECT_EQ(after_.value<std::int16_t>("Main.added"), 11);
  EXPECT_FALSE(after_.value<bool>("Main.mode"));
  EXPECT_EQ(after_.value<std::int64_t>(".gRetyped"), 0);
  // Arrays keep the common elements; structures their matching members.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(after_.value<std::int16_t>("Main.table[" + std::to_string(i) + "]"), i < 5 ? 7 * i : 0) << i;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(after_.value<std::int32_t>("Main.shrink[" + std::to_string(i) + "]"), 70 * i);
  EXPECT_EQ(after_.value<std::int16_t>("Main.pos.x"), 7);
  EXPECT_EQ(after_.value<std::int32_t>("Main.pos.y"), -7);
  EXPECT_EQ(after_.value<std::int16_t>("Main.pos.z"), 0);
  // The new code goes on from there: the count, the edge and the counter
  // carry on as if nothing had happened.
  after_.cycles(3);
  EXPECT_EQ(after_.value<std::uint32_t>("Main.cycle"), 10u);
  EXPECT_EQ(after_.value<std::uint32_t>("Main.edits"), 3u);
  EXPECT_EQ(after_.value<std::int16_t>("Main.counter.CV"), 5);
  EXPECT_EQ(after_.value<std::int32_t>("Main.rises"), 5);
  EXPECT_EQ(after_.value<std::int32_t>("Main.stage.steps"), 10);
  EXPECT_EQ(after_.value<std::int32_t>("Main.tallied"), 10);
  // The old application is read only.
  EXPECT_EQ(before_.value<std::uint32_t>("Main.cycle"), 7u);
}

TEST_F(StateTransferTest, SameApplicationKeepsEverythingInOneCopyPerMemory) {
  Loaded again{KIVO_CHANGE_BEFORE};
  const StateTransfer same(before_.host->unit(), instances(*before_.host), again.host->unit(),
                           instances(*again.host));
  EXPECT_TRUE(same.report().strictViolations().empty()) << same.report().text();
  EXPECT_EQ(same.report().count(TransferAction::Kept), same.report().entries.size());
  EXPECT_EQ(same.conversions(), 0u);
  // Variables that lie side by side on both sides move in one copy.
  EXPECT_LT(same.copies(), same.report().entries.size());
  same.apply();
  EXPECT_EQ(again.value<std::uint32_t>("Main.cycle"), 7u);
  EXPECT_EQ(again.value<std::int16_t>("Main.table[4]"), 28);
}

}  // namespace
