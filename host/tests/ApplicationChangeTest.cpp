// A running controller taking a changed application between two cycles,
// and refusing what it cannot take with the old application running on.
#include <kivo/host/Controller.h>
#include <kivo/host/PersistFile.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>

#include <Pt/System/Library.h>
#include <Pt/System/Path.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using kivo::host::ApplicationChange;
using kivo::host::Controller;
using kivo::host::ControllerOptions;
using kivo::host::HostedProgram;
using kivo::host::TransferAction;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

ApplicationChange changeTo(const std::string& image) {
  ApplicationChange change;
  change.image = image;
  return change;
}

template <class Pred>
bool eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class ApplicationChangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-change-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    host_.reset();
    std::filesystem::remove_all(dir_);
  }

  ControllerOptions options() const {
    ControllerOptions options;
    options.image = KIVO_CHANGE_BEFORE;
    options.period = 1ms;
    return options;
  }
  void run(ControllerOptions options, const std::function<void(HostedProgram&)>& body = {}) {
    host_ = std::make_unique<Controller>(std::move(options), out_, err_);
    host_->load();
    if (body) host_->programs().front()->setCycleBody(body);
    host_->start();
  }
  int stop() {
    host_->requestStop();
    return host_->run();
  }
  HostedProgram& program(const std::string& name) {
    for (const auto& p : host_->programs())
      if (p->name() == name) return *p;
    throw std::runtime_error("no program " + name);
  }
  std::uint32_t read32(const std::string& path) {
    const auto* symbol = host_->symbols().find(path);
    EXPECT_NE(symbol, nullptr) << path;
    std::uint32_t v = 0;
    if (symbol != nullptr) host_->symbols().read(*symbol, reinterpret_cast<unsigned char*>(&v), 4, true, 0);
    return v;
  }
  std::int64_t read64(const std::string& path) {
    const auto* symbol = host_->symbols().find(path);
    EXPECT_NE(symbol, nullptr) << path;
    std::int64_t v = 0;
    if (symbol != nullptr) {
      EXPECT_EQ(symbol->size(), 8u) << path;
      host_->symbols().read(*symbol, reinterpret_cast<unsigned char*>(&v), 8, true, 0);
    }
    return v;
  }
  /// Main's cycle variable and its program's count of cycles, read between
  /// two cycles: equal when no cycle was lost or doubled.
  std::pair<std::uint64_t, std::uint64_t> cycleCounts() {
    auto& main = program("Main");
    std::lock_guard cycle(main.cycleLock());
    return {read32("Main.cycle"), main.cycles()};
  }
  void expectCyclesGoOn() {
    const auto [variable, count] = cycleCounts();
    EXPECT_EQ(variable, count);
    const std::uint64_t counted = count;  // a lambda takes no structured binding in every compiler
    ASSERT_TRUE(eventually([&] { return program("Main").cycles() > counted + 5; }));
    const auto [later, laterCount] = cycleCounts();
    EXPECT_EQ(later, laterCount);
  }

  std::filesystem::path dir_;
  std::ostringstream out_, err_;
  std::unique_ptr<Controller> host_;
};

TEST_F(ApplicationChangeTest, TakesTheChangedApplicationBetweenTwoCycles) {
  run(options());
  ASSERT_TRUE(eventually([&] { return program("Main").cycles() >= 20; }));
  auto& main = program("Main");
  const auto timing = [&] {
    std::lock_guard cycle(main.cycleLock());
    return std::pair{read64("Main.timer.ET"), read32("Main.counter.CV") & 0xFFFF};
  };
  const auto [elapsed, counted] = timing();
  ASSERT_GT(elapsed, 0);
  const auto report = host_->changeApplication(changeTo(KIVO_CHANGE_AFTER));
  // The timer times on, the counter counts on, and the edge detector that
  // saw its one edge before sees none again.
  const auto [elapsedAfter, countedAfter] = timing();
  EXPECT_GE(elapsedAfter, elapsed);
  EXPECT_GE(countedAfter, counted);
  EXPECT_EQ(read32("Main.onceRises") & 0xFFFF, 1u);
  EXPECT_EQ(&program("Main"), &main);  // the same task and count go on
  EXPECT_EQ(host_->changes(), 1u);
  EXPECT_EQ(report.count(TransferAction::Dropped), 4u) << report.text();
  // The new code runs: its new counter counts, the old ones go on.
  ASSERT_TRUE(eventually([&] { return read32("Main.edits") >= 5; }));
  expectCyclesGoOn();
  EXPECT_EQ(host_->symbols().find("Main.gone"), nullptr);
  EXPECT_EQ(host_->imagePath(), std::filesystem::path(KIVO_CHANGE_AFTER).lexically_normal().string());
  EXPECT_EQ(stop(), 0) << err_.str();
}

TEST_F(ApplicationChangeTest, StartsANewTaskStopsARemovedOneAndTakesNewPeriods) {
  run(options());
  ASSERT_TRUE(eventually([&] { return program("Main").cycles() >= 5; }));
  auto change = changeTo(KIVO_CHANGE_TASKS);
  change.programPeriods = {{"Main", 3ms}, {"Extra", 2ms}};
  host_->changeApplication(change);
  ASSERT_EQ(host_->programs().size(), 2u);
  ASSERT_TRUE(eventually([&] { return read32("Extra.runs") >= 5; }));
  expectCyclesGoOn();
  // The task statistics read by path are those of the tasks that run:
  // Main's counted on, Extra's from its start (recorded before a cycle is
  // counted, so never behind the count read first).
  const auto statisticsCountOn = [&] {
    for (const auto& p : host_->programs()) {
      SCOPED_TRACE(p->name());
      const auto counted = static_cast<std::int64_t>(p->cycles());
      EXPECT_GT(counted, 0);
      EXPECT_GE(read64("__tasks." + p->name() + ".cycles"), counted);
    }
  };
  statisticsCountOn();
  // And back: Extra stops, Main takes the common period again.
  host_->changeApplication(changeTo(KIVO_CHANGE_BEFORE));
  ASSERT_EQ(host_->programs().size(), 1u);
  EXPECT_EQ(host_->symbols().find("Extra.runs"), nullptr);
  EXPECT_EQ(host_->symbols().find("__tasks.Extra.cycles"), nullptr);
  expectCyclesGoOn();
  statisticsCountOn();
  EXPECT_EQ(host_->changes(), 2u);
  EXPECT_EQ(stop(), 0) << err_.str();
}

TEST_F(ApplicationChangeTest, RefusesWhatItCannotTakeWithTheOldRunningOn) {
  // A unit image whose native image is not one.
  const auto broken = dir_ / "broken";
  std::filesystem::create_directories(broken);
  std::filesystem::copy_file(KIVO_CHANGE_AFTER, broken / "plant.kvu");
  std::ofstream(broken / "libplant.so") << "not a shared object";
  // A unit image without its native image.
  const auto alone = dir_ / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(KIVO_CHANGE_AFTER, alone / "plant.kvu");
  // Not a unit image at all.
  std::ofstream(dir_ / "text.kvu") << "PROGRAM Main END_PROGRAM\n";
  struct Row {
    std::string name;
    ApplicationChange change;
    std::string why;
  };
  auto strict = changeTo(KIVO_CHANGE_AFTER);
  strict.strict = true;
  const Row rows[] = {
      {"broken native image", changeTo((broken / "plant.kvu").string()), (broken / "libplant.so").string()},
      {"missing native image", changeTo((alone / "plant.kvu").string()), "cannot read native image"},
      {"not an image", changeTo((dir_ / "text.kvu").string()), "is not a Kivo unit image"},
      {"missing image", changeTo((dir_ / "none.kvu").string()), "cannot open image"},
      {"strict policy", strict, "dropped Main.gone (INT)"},
  };
  run(options());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(eventually([&] { return program("Main").cycles() >= 3; }));
    try {
      host_->changeApplication(row.change);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("the change is refused"));
      EXPECT_THAT(e.what(), HasSubstr(row.why));
    }
    EXPECT_EQ(host_->changes(), 0u);
    EXPECT_NE(host_->symbols().find("Main.gone"), nullptr);  // still the old one
    expectCyclesGoOn();
  }
  EXPECT_EQ(stop(), 0) << err_.str();
}

TEST_F(ApplicationChangeTest, RefusesWhileACycleDoesNotEnd) {
  // A cycle that waits, as one standing at a breakpoint does.
  std::mutex gate;
  std::atomic<bool> waiting{false};
  std::unique_lock closed(gate);
  run(options(), [&](HostedProgram& p) {
    p.execute();
    if (p.cycles() == 10) {
      waiting = true;
      std::lock_guard pass(gate);
    }
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  auto change = changeTo(KIVO_CHANGE_AFTER);
  change.cycleWait = 50ms;
  EXPECT_THAT([&] { host_->changeApplication(change); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("a cycle of program Main did not end within 50 ms")));
  closed.unlock();
  expectCyclesGoOn();
  EXPECT_NE(host_->symbols().find("Main.gone"), nullptr);
  // Let go, the same change is taken.
  host_->changeApplication(change);
  expectCyclesGoOn();
  EXPECT_EQ(stop(), 0) << err_.str();
}

/// A service of its own that does not say it can follow a change.
class Unaware final : public kivo::host::Service {
public:
  void start(Controller&) override {}
  void stop(Controller&) override {}
};

TEST_F(ApplicationChangeTest, RefusesWhileAServiceRunsThatCannotFollow) {
  host_ = std::make_unique<Controller>(options(), out_, err_);
  host_->load();
  host_->addService(std::make_unique<Unaware>());
  host_->start();
  ASSERT_TRUE(eventually([&] { return program("Main").cycles() >= 3; }));
  EXPECT_THAT([&] { host_->changeApplication(changeTo(KIVO_CHANGE_AFTER)); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot follow an application change")));
  EXPECT_NE(host_->symbols().find("Main.gone"), nullptr);
  expectCyclesGoOn();
  EXPECT_EQ(stop(), 0) << err_.str();
}

/// A service that needs a variable of the application: it looks it up in
/// the new one before the switch and refuses a change that lacks it.
class Needs final : public kivo::host::Service {
public:
  explicit Needs(std::string path) : path_(std::move(path)) {}
  void start(Controller&) override {}
  void stop(Controller&) override {}
  std::string changeRefusal(Controller&) const override { return {}; }
  std::string prepareChange(Controller& controller, const kivo::host::ChangeCandidate& next) override {
    besideTheRunning = &next.symbols != &controller.symbols() && next.imagePath != controller.imagePath();
    prepared = next.symbols.find(path_);
    return prepared == nullptr ? path_ + " is gone" : "";
  }
  void applicationChanging(Controller&) override { ++changing; }
  void applicationChanged(Controller& controller) override { found = controller.symbols().find(path_); }

  const kivo::vm::Symbol* prepared = nullptr;
  const kivo::vm::Symbol* found = nullptr;
  bool besideTheRunning = false;
  int changing = 0;

private:
  std::string path_;
};

TEST_F(ApplicationChangeTest, AServicePreparesAgainstTheNewApplicationAndCanRefuseIt) {
  const struct {
    const char* path;
    bool refused;
  } rows[] = {{"Main.gone", true}, {"Main.cycle", false}};  // only the first application has Main.gone
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    host_ = std::make_unique<Controller>(options(), out_, err_);
    host_->load();
    auto service = std::make_unique<Needs>(row.path);
    Needs& needs = *service;
    host_->addService(std::move(service));
    host_->start();
    if (row.refused) {
      // A dry run says so too.
      EXPECT_THAT([&] { host_->checkChange(changeTo(KIVO_CHANGE_AFTER)); },
                  ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("the change is refused: Main.gone is gone")));
      EXPECT_THAT([&] { host_->changeApplication(changeTo(KIVO_CHANGE_AFTER)); },
                  ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("the change is refused: Main.gone is gone")));
      EXPECT_EQ(needs.changing, 0) << "refused before anything was switched";
      EXPECT_EQ(host_->changes(), 0u);
      EXPECT_NE(host_->symbols().find("Main.gone"), nullptr);
    } else {
      EXPECT_GT(host_->checkChange(changeTo(KIVO_CHANGE_AFTER)).entries.size(), 0u);
      EXPECT_EQ(needs.changing, 0);
      host_->changeApplication(changeTo(KIVO_CHANGE_AFTER));
      EXPECT_EQ(needs.changing, 1);
      // What it found before the switch is what the running application has now.
      EXPECT_NE(needs.prepared, nullptr);
      EXPECT_EQ(needs.found, needs.prepared);
    }
    EXPECT_TRUE(needs.besideTheRunning);
    expectCyclesGoOn();
    EXPECT_EQ(stop(), 0) << err_.str();
    host_.reset();
  }
}

TEST_F(ApplicationChangeTest, RetainedGlobalsAreSavedFromTheNewMemory) {
  auto opts = options();
  opts.persistFile = (dir_ / "plant.persist").string();
  opts.persistInterval = 5ms;
  run(opts);
  ASSERT_TRUE(eventually([&] { return program("Main").cycles() >= 5; }));
  host_->changeApplication(changeTo(KIVO_CHANGE_AFTER));
  ASSERT_TRUE(eventually([&] { return read32("Main.edits") >= 5; }));
  EXPECT_EQ(stop(), 0) << err_.str();
  const auto cycles = host_->programs().front()->cycles();
  host_.reset();
  // Every cycle, old or new, added 2.
  auto again = options();
  again.image = KIVO_CHANGE_AFTER;
  again.persistFile = opts.persistFile;
  // Loaded only: read before a cycle of the restored application adds to it.
  host_ = std::make_unique<Controller>(std::move(again), out_, err_);
  host_->load();
  EXPECT_EQ(read32(".rTotal"), 2 * cycles) << err_.str();
}

TEST_F(ApplicationChangeTest, ADryRunChangesNothing) {
  run(options());
  const auto report = host_->checkChange(changeTo(KIVO_CHANGE_AFTER));
  EXPECT_EQ(report.count(TransferAction::Added), 6u) << report.text();
  EXPECT_EQ(host_->changes(), 0u);
  EXPECT_NE(host_->symbols().find("Main.gone"), nullptr);
  expectCyclesGoOn();
  EXPECT_EQ(stop(), 0) << err_.str();
}

// How often the cleanup of the library the engine application's Resolver
// binds at run time has run, read through a handle of the test's own.
int helperCleanups() {
  static const Pt::System::Library helper{Pt::System::Path(KIVO_NATIVE_HELPER)};  // kept open
  return reinterpret_cast<int (*)()>(helper.resolve("helperCleanups"))();
}

// A program the change removes ends its machine at once; a library that a
// program running on binds as well is cleaned up only when that one ends.
TEST_F(ApplicationChangeTest, ARemovedProgramCleansUpOnlyWhatNoRunningProgramBinds) {
  auto opts = options();
  opts.image = KIVO_ENGINE_IMAGE;
  opts.programs = {"Resolver", "Idle"};
  run(opts);
  ASSERT_TRUE(eventually([&] { return program("Resolver").cycles() >= 3 && program("Idle").cycles() >= 3; }));
  const int before = helperCleanups();

  auto change = changeTo(KIVO_ENGINE_IMAGE);
  change.programs = std::vector<std::string>{"Resolver"};
  host_->changeApplication(change);
  ASSERT_EQ(host_->programs().size(), 1u);
  EXPECT_EQ(helperCleanups(), before);
  const auto resolved = program("Resolver").cycles();
  EXPECT_TRUE(eventually([&] { return program("Resolver").cycles() >= resolved + 5; }));

  change.programs = std::vector<std::string>{"Idle"};
  host_->changeApplication(change);
  EXPECT_EQ(helperCleanups(), before + 1);
  EXPECT_EQ(stop(), 0) << err_.str();
  EXPECT_EQ(helperCleanups(), before + 1);
}

}  // namespace
