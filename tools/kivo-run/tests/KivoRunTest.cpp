// kivo-run end to end: the program itself, run on the Demo example and on
// the engine's test application, as a user runs it.
#include "ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using kivo::run::testing::ChildProcess;
using kivo::run::testing::linesStartingWith;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kTimeout = 60s;  // sanitizer builds start slowly

class KivoRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-run-test-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static ChildProcess demo(std::vector<std::string> args) {
    args.insert(args.begin(), KIVO_DEMO_IMAGE);
    return ChildProcess(KIVO_RUN, args);
  }
  static ChildProcess engine(std::vector<std::string> args) {
    args.insert(args.begin(), KIVO_ENGINE_IMAGE);
    return ChildProcess(KIVO_RUN, args);
  }
  std::string persistFile() const { return (dir_ / "demo.persist").string(); }

  std::filesystem::path dir_;
};

/// The values of the printed "PATH = VALUE" lines of one path, in order.
std::vector<std::string> watchValues(const std::string& out, const std::string& path) {
  std::vector<std::string> values;
  for (const auto& line : linesStartingWith(out, path + " = ")) values.push_back(line.substr(path.size() + 3));
  return values;
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(KivoRunTest, RunsTheGivenNumberOfCyclesAndPrintsTheWatchesAtExit) {
  auto run = demo({"--cycles", "25", "--period", "1ms", "--watch", "Main.cycle", "--watch", ".gTotalCycles",
                   "--watch", "Main.toggle", "--watch-interval", "1h"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_THAT(linesStartingWith(run.out(), "Main.cycle"), ElementsAre("Main.cycle = 25"));
  EXPECT_THAT(linesStartingWith(run.out(), ".gTotalCycles"), ElementsAre(".gTotalCycles = 25"));
  EXPECT_THAT(linesStartingWith(run.out(), "Main.toggle"), ElementsAre("Main.toggle = TRUE"));
  EXPECT_THAT(linesStartingWith(run.out(), "[1] "), ElementsAre("[1] Demo started, start number 1"));
}

TEST_F(KivoRunTest, PrintsEveryWatchAtEveryIntervalInItsTypesForm) {
  auto run = demo({"--duration", "700ms", "--period", "2ms", "--watch-interval", "100ms", "--watch", "Main.ramp",
                   "--watch", "Main.motor.running", "--watch", "Main.history[2]", "--watch", "Main.motor", "--watch",
                   "Main.onDelay.ET"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  const auto ramps = watchValues(run.out(), "Main.ramp");
  ASSERT_GE(ramps.size(), 3u) << run.out();  // at least two intervals and the exit
  const struct {
    const char* path;
    const char* form;
  } forms[] = {
      {"Main.ramp", R"(\d+\.\d+)"},                           // REAL as the runtime prints it
      {"Main.motor.running", "TRUE|FALSE"},                   // BOOL
      {"Main.history[2]", R"(-?\d+)"},                        // INT in decimal
      {"Main.motor", R"(\(speed := \d+\.\d+, running := (TRUE|FALSE), level := \d+\))"},  // a structure
      {"Main.onDelay.ET", R"(T#(\d+(ms|us|s|m|h|d))+)"},        // TIME as a literal
  };
  for (const auto& row : forms) {
    SCOPED_TRACE(row.path);
    const auto values = watchValues(run.out(), row.path);
    EXPECT_EQ(values.size(), ramps.size());  // every watch in every printout
    for (const auto& value : values) EXPECT_TRUE(std::regex_match(value, std::regex(row.form))) << value;
  }
  // The ramp climbs by 0.25 per cycle between printouts.
  EXPECT_LT(std::stod(ramps.front()), std::stod(ramps.back()));
}

TEST_F(KivoRunTest, KeepsThePersistentStartCounterAcrossRuns) {
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto run = demo({"--cycles", "3", "--period", "1ms", "--persist", persistFile(), "--watch", ".startCount"});
    ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
    EXPECT_THAT(run.out(), HasSubstr("[1] Demo started, start number " + std::to_string(start) + "\n"));
    EXPECT_THAT(linesStartingWith(run.out(), ".startCount"), ElementsAre(".startCount = " + std::to_string(start)));
    // The file is the persistent memory itself: one UDINT.
    EXPECT_THAT(readFile(persistFile()), ElementsAre(start, 0, 0, 0));
  }
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(KivoRunTest, ShutsDownCleanlyOnSigtermAndSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove(persistFile());
    auto run = demo({"--period", "1ms", "--persist", persistFile(), "--watch", "Main.cycle", "--watch",
                     ".gTotalCycles", "--watch-interval", "1h"});
    ASSERT_TRUE(run.waitForOutput("Demo started", kTimeout)) << run.err();
    run.signal(signal);
    ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
    // One printout, at exit, after the tasks stopped: both counters agree.
    const auto cycles = linesStartingWith(run.out(), "Main.cycle = ");
    const auto totals = linesStartingWith(run.out(), ".gTotalCycles = ");
    ASSERT_EQ(cycles.size(), 1u) << run.out();
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(cycles[0].substr(13), totals[0].substr(16));
    EXPECT_THAT(readFile(persistFile()), ElementsAre(1, 0, 0, 0));
  }
}

TEST_F(KivoRunTest, AReaderThatGoesAwayDoesNotCostThePersistentGlobals) {
  auto run = demo({"--cycles", "20", "--period", "1ms", "--persist", persistFile(), "--watch", "Main.cycle",
                   "--watch-interval", "1ms"});
  run.closeOut();
  EXPECT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_THAT(readFile(persistFile()), ElementsAre(1, 0, 0, 0));
}

TEST_F(KivoRunTest, AnUnknownWatchPathStopsTheStartUpNamingIt) {
  auto run = demo({"--cycles", "1", "--persist", persistFile(), "--watch", "Main.cycle", "--watch", "Main.nothing"});
  EXPECT_EQ(run.wait(kTimeout), 1);
  EXPECT_THAT(run.err(), HasSubstr("unknown watch path 'Main.nothing'"));
  EXPECT_THAT(linesStartingWith(run.out(), "[1] "), IsEmpty());  // no cycle ran
  EXPECT_FALSE(std::filesystem::exists(persistFile()));
}

TEST_F(KivoRunTest, StartUpErrorsNameWhatIsWrong) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"unknown program", {KIVO_DEMO_IMAGE, "--program", "Nope"}, "program 'Nope' not found"},
      {"not a program", {KIVO_DEMO_IMAGE, "--program", "TON"}, "'TON' is not a program"},
      {"missing image", {"/nonexistent/app.kvu"}, "cannot open image /nonexistent/app.kvu"},
      {"not an image", {KIVO_RUN}, "cannot load image"},
      {"program missing from the native image", {KIVO_ENGINE_IMAGE, "--program", "Unbound"},
       "program not found in native image"},
      {"persist file in a missing folder", {KIVO_DEMO_IMAGE, "--persist", "/nonexistent/demo.persist"},
       "cannot keep persistent globals in /nonexistent: No such file or directory"},
      {"bad period", {KIVO_DEMO_IMAGE, "--period", "10 parsecs"}, "--period"},
      {"cycles and duration", {KIVO_DEMO_IMAGE, "--cycles", "3", "--duration", "1"}, "excludes"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ChildProcess run(KIVO_RUN, row.args);
    EXPECT_NE(run.wait(kTimeout), 0);
    EXPECT_THAT(run.err(), HasSubstr(row.error));
  }
}

TEST_F(KivoRunTest, ARuntimeErrorEndsTheRunWithItsTextAndAFailureStatus) {
  auto run = engine({"--program", "Violator", "--period", "1ms"});
  EXPECT_EQ(run.wait(kTimeout), 2);
  EXPECT_THAT(run.err(), HasSubstr("runtime error in program Violator:"));
  EXPECT_THAT(run.err(), HasSubstr("error R1030: Memory access violation"));
}

TEST_F(KivoRunTest, PrintsEveryMessageInPostingOrderNoneLostAtShutdown) {
  auto run = engine({"--program", "Messenger", "--cycles", "200", "--period", "100us"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  std::vector<std::string> expected;
  for (int n = 1; n <= 200; ++n) expected.push_back("[1] cycle " + std::to_string(n));
  EXPECT_EQ(linesStartingWith(run.out(), "["), expected);  // level-0 messages are not posted
  EXPECT_THAT(run.out(), Not(HasSubstr("silent")));
}

}  // namespace

namespace {

// The two-task example: Sampler every 10 ms, Reporter every 100 ms, as its
// configuration declares in the manifest beside the image.
TEST(KivoRunManifestTest, ProgramsRunOnTheTasksOfTheConfiguration) {
  ChildProcess run(KIVO_RUN, {KIVO_TWO_TASKS_IMAGE, "--duration", "1s", "--watch", "Sampler.phase", "--watch",
                              "Reporter.reports", "--watch", ".gSamples", "--watch-interval", "1h"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  const auto samples = watchValues(run.out(), ".gSamples");
  const auto reports = watchValues(run.out(), "Reporter.reports");
  ASSERT_EQ(samples.size(), 1u) << run.out();
  ASSERT_EQ(reports.size(), 1u) << run.out();
  // Ten times the rate; generous bounds for a loaded machine.
  EXPECT_GT(std::stoi(samples[0]), 4 * std::stoi(reports[0])) << run.out();
  EXPECT_GE(std::stoi(reports[0]), 1);
}

TEST(KivoRunManifestTest, APeriodOnTheCommandLineOverridesTheTasks) {
  ChildProcess run(KIVO_RUN, {KIVO_TWO_TASKS_IMAGE, "--cycles", "5", "--period", "1ms", "--watch", "Reporter.reports",
                              "--watch", ".gSamples", "--watch-interval", "1h"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_THAT(linesStartingWith(run.out(), "Reporter.reports"), ElementsAre("Reporter.reports = 5"));
  EXPECT_THAT(linesStartingWith(run.out(), ".gSamples"), ElementsAre(".gSamples = 5"));
}

}  // namespace
