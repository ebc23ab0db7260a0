// kivo-run taking a changed application from a watched folder while it runs.
#include "ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using kivo::run::testing::ChildProcess;
using kivo::run::testing::linesStartingWith;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kTimeout = 60s;  // sanitizer builds start slowly

class OnlineChangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-run-change-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "watch");
    for (const char* name : {"plant.kvu", "libplant.so", "plant.app.json"})
      std::filesystem::copy_file(std::filesystem::path(KIVO_CHANGE_BEFORE).parent_path() / name, dir_ / "run" / name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// Puts a file into the watched folder as a build should: written beside
  /// it, then renamed into place.
  void publish(const std::filesystem::path& from, const std::string& name) {
    const auto temporary = dir_ / "watch" / ("." + name + ".tmp");
    std::filesystem::copy_file(from, temporary, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(temporary, dir_ / "watch" / name);
  }
  void publishText(const std::string& text, const std::string& name) {
    const auto temporary = dir_ / "watch" / ("." + name + ".tmp");
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, dir_ / "watch" / name);
  }

  std::filesystem::path dir_;
};

TEST_F(OnlineChangeTest, TakesAChangedApplicationAndRefusesABrokenOneWithoutLosingACycle) {
  const std::filesystem::path after = std::filesystem::path(KIVO_CHANGE_AFTER).parent_path();
  ChildProcess run(KIVO_RUN, {(dir_ / "run" / "plant.kvu").string(), "--period", "1ms", "--cycles", "4000",
                              "--online-change", "--watch-app", (dir_ / "watch").string(), "--watch", "Main.cycle",
                              "--watch", "Main.table[4]", "--watch", "Main.gone", "--watch-interval", "1h"});
  ASSERT_TRUE(run.waitForError("online change from", kTimeout)) << run.err();
  // A unit image whose native image is broken: refused, the old runs on.
  publishText("not a shared object", "libplant.so");
  publish(after / "plant.kvu", "plant.kvu");
  ASSERT_TRUE(run.waitForError("the running application goes on", kTimeout)) << run.err();
  EXPECT_THAT(run.err(), HasSubstr("the change is refused"));
  // The native image and manifest first, then the unit image.
  publish(after / "libplant.so", "libplant.so");
  publish(after / "plant.app.json", "plant.app.json");
  publish(after / "plant.kvu", "plant.kvu");
  ASSERT_TRUE(run.waitForError(" taken, the tasks held for ", kTimeout)) << run.err();
  ASSERT_TRUE(run.waitForError(" dropped\n", kTimeout)) << run.err();  // the counts end the report
  EXPECT_THAT(run.err(), HasSubstr("dropped Main.gone (INT)"));
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  // The count ran on across both: as many as the program's cycles.
  EXPECT_THAT(linesStartingWith(run.out(), "Main.cycle"), ElementsAre("Main.cycle = 4000")) << run.err();
  // The old code added 4 to it every cycle, the new one leaves it.
  const auto table = linesStartingWith(run.out(), "Main.table[4] = ");
  ASSERT_EQ(table.size(), 1u);
  const int value = std::stoi(table.front().substr(16));
  EXPECT_GT(value, 0);
  EXPECT_LT(value, 4 * 4000);
  EXPECT_EQ(value % 4, 0);
  EXPECT_THAT(linesStartingWith(run.out(), "Main.gone"), ElementsAre("Main.gone = (not declared)"));
  EXPECT_THAT(run.err(), HasSubstr("watch path 'Main.gone' is not declared in the application any more"));
  EXPECT_THAT(run.err(), HasSubstr("program Main ran 4000 cycles"));
}

TEST_F(OnlineChangeTest, ChecksAChangeWithoutRunning) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string image = (dir_ / "run" / "plant.kvu").string();
  const std::vector<Row> rows = {
      {"lenient", {image, "--check-change", KIVO_CHANGE_AFTER}, 0, "converted .gWide (INT -> DINT)\n"},
      {"strict", {image, "--check-change", KIVO_CHANGE_AFTER, "--online-change-policy", "strict"}, 4,
       "dropped Main.gone (INT)\n"},
      {"the same", {image, "--check-change", image, "--online-change-policy", "strict"}, 0, " 0 reset, 0 dropped\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess run(KIVO_RUN, row.args);
    EXPECT_EQ(run.wait(kTimeout), row.status) << run.err();
    EXPECT_THAT(run.out(), HasSubstr(row.out));
    EXPECT_THAT(run.out(), ::testing::Not(HasSubstr("Main.cycle =")));
  }
  ChildProcess broken(KIVO_RUN, {image, "--check-change", (dir_ / "none.kvu").string()});
  EXPECT_EQ(broken.wait(kTimeout), 1);
  EXPECT_THAT(broken.err(), HasSubstr("cannot open image"));
}

}  // namespace
