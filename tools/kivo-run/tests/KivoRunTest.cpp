// kivo-run end to end: the program itself, run on the Demo example and on
// the engine's test application, as a user runs it.
#include "ChildProcess.h"

#include <kivo/host/PersistFile.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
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

TEST_F(KivoRunTest, RunsTheGivenNumberOfCyclesAndPrintsTheWatchesAtExit) {
  auto run = demo({"--cycles", "25", "--period", "1ms", "--watch", "Main.cycle", "--watch", ".gTotalCycles",
                   "--watch", "Main.toggle", "--watch-interval", "1h"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_THAT(linesStartingWith(run.out(), "Main.cycle"), ElementsAre("Main.cycle = 25"));
  EXPECT_THAT(linesStartingWith(run.out(), ".gTotalCycles"), ElementsAre(".gTotalCycles = 25"));
  EXPECT_THAT(linesStartingWith(run.out(), "Main.toggle"), ElementsAre("Main.toggle = TRUE"));
  EXPECT_THAT(linesStartingWith(run.out(), "[1] "), ElementsAre("[1] Demo started, start number 1"));
}

TEST_F(KivoRunTest, SaysWhatItRunsAndWhatRanOnStandardErrorOnly) {
  auto run = demo({"--cycles", "4", "--period", "2ms", "--persist", persistFile(), "--watch", "Main.cycle",
                   "--watch-interval", "1h"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_TRUE(std::regex_search(run.err(), std::regex("kivo-run: application [A-Za-z]+ from .*demo.kvu\n"))) << run.err();
  EXPECT_THAT(run.err(), HasSubstr("kivo-run: native image "));
  EXPECT_THAT(run.err(), HasSubstr("kivo-run: program Main on a task every 2 ms\n"));
  EXPECT_THAT(run.err(), HasSubstr("kivo-run: persistent globals in " + persistFile() + "\n"));
  EXPECT_THAT(run.err(), HasSubstr("kivo-run: program Main ran 4 cycles, 0 overruns\n"));
  EXPECT_THAT(run.err(), HasSubstr("kivo-run: persistent globals saved to " + persistFile() + "\n"));
  // Standard output stays what scripts read.
  EXPECT_THAT(run.out(), Not(HasSubstr("kivo-run:")));
  EXPECT_THAT(linesStartingWith(run.out(), "Main.cycle"), ElementsAre("Main.cycle = 4"));

  auto quiet = demo({"--cycles", "2", "--quiet"});
  ASSERT_EQ(quiet.wait(kTimeout), 0) << quiet.err();
  EXPECT_EQ(quiet.err(), "");

  auto table = demo({"--cycles", "3", "--quiet", "--watch", "Main.cycle", "--watch", ".gTotalCycles",
                     "--watch-interval", "1h", "--watch-format", "table"});
  ASSERT_EQ(table.wait(kTimeout), 0) << table.err();
  EXPECT_THAT(table.out(), HasSubstr("Main.cycle    .gTotalCycles\n3             3\n"));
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

/// The persistent globals of the image as a restart restores them from file.
std::vector<unsigned char> savedRetained(const char* image, const std::string& file) {
  std::ifstream in(image, std::ios::binary);
  std::unique_ptr<kivo::vm::Unit, void (*)(kivo::vm::Unit*)> unit(kivo::vm::VirtualMachine::load(in, {}, true, false),
                                                                   &kivo::vm::VirtualMachine::unload);
  std::ostringstream warnings;
  if (!kivo::host::restorePersistentFile(*unit, file, warnings)) return {};
  return unit->globalMemPersist();
}

TEST_F(KivoRunTest, KeepsThePersistentStartCounterAcrossRuns) {
  // A file of the positional form, as earlier versions wrote it, is taken up.
  std::ofstream(persistFile(), std::ios::binary) << std::string("\x04\0\0\0", 4);
  for (int start = 5; start <= 7; ++start) {
    SCOPED_TRACE(start);
    auto run = demo({"--cycles", "3", "--period", "1ms", "--persist", persistFile(), "--watch", ".startCount"});
    ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
    EXPECT_THAT(run.out(), HasSubstr("[1] Demo started, start number " + std::to_string(start) + "\n"));
    EXPECT_THAT(linesStartingWith(run.out(), ".startCount"), ElementsAre(".startCount = " + std::to_string(start)));
    // Nothing but the banner and the summary, and every run saves.
    EXPECT_THAT(run.err(), Not(HasSubstr("warning")));
    EXPECT_THAT(run.err(), HasSubstr("kivo-run: persistent globals saved to " + persistFile() + "\n"));
    EXPECT_THAT(savedRetained(KIVO_DEMO_IMAGE, persistFile()), ElementsAre(start, 0, 0, 0));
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
    EXPECT_THAT(savedRetained(KIVO_DEMO_IMAGE, persistFile()), ElementsAre(1, 0, 0, 0));
  }
}

TEST_F(KivoRunTest, AReaderThatGoesAwayDoesNotCostThePersistentGlobals) {
  auto run = demo({"--cycles", "20", "--period", "1ms", "--persist", persistFile(), "--watch", "Main.cycle",
                   "--watch-interval", "1ms"});
  run.closeOut();
  EXPECT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_THAT(savedRetained(KIVO_DEMO_IMAGE, persistFile()), ElementsAre(1, 0, 0, 0));
}

TEST_F(KivoRunTest, AnUnknownWatchPathStopsTheStartUpNamingIt) {
  auto run = demo({"--cycles", "1", "--persist", persistFile(), "--watch", "Main.cycle", "--watch", "Main.nothing"});
  EXPECT_EQ(run.wait(kTimeout), 1);
  EXPECT_THAT(run.err(), HasSubstr("unknown watch path 'Main.nothing'"));
  EXPECT_THAT(linesStartingWith(run.out(), "[1] "), IsEmpty());  // no cycle ran
  EXPECT_FALSE(std::filesystem::exists(persistFile()));
}

TEST_F(KivoRunTest, PrintsEachTasksTimingAtTheIntervalAndASummaryAtExit) {
  auto run = engine({"--program", "Counter", "--program", "Idle", "--cycles", "200", "--period", "1ms",
                     "--stats-interval", "50ms", "--watchdog", "1s"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  const auto counter = linesStartingWith(run.out(), "task Counter: ");
  ASSERT_GE(counter.size(), 2u) << run.out();
  EXPECT_EQ(linesStartingWith(run.out(), "task Idle: ").size(), counter.size());
  EXPECT_TRUE(std::regex_match(counter.back(), std::regex(R"(task Counter: cycles 200 overruns \d+ watchdog 0 )"
                                                          R"(exec last/min/mean/max [0-9./]+ us )"
                                                          R"(late p50/p99/max [0-9./]+ us \(window\) )"
                                                          R"([0-9./]+ us \(since start\))")))
      << counter.back();
}

TEST_F(KivoRunTest, WatchesTheTaskStatisticsOfEveryProgramByPath) {
  auto run = engine({"--program", "Counter", "--program", "Idle", "--cycles", "50", "--period", "1ms", "--watch",
                     "__tasks.Counter.cycles", "--watch", "__tasks.Idle.watchdogViolations", "--watch",
                     "__tasks.Counter.execMax", "--watch-interval", "1h"});
  ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
  EXPECT_THAT(watchValues(run.out(), "__tasks.Counter.cycles"), ElementsAre("50"));
  EXPECT_THAT(watchValues(run.out(), "__tasks.Idle.watchdogViolations"), ElementsAre("0"));
  const auto execMax = watchValues(run.out(), "__tasks.Counter.execMax");
  ASSERT_EQ(execMax.size(), 1u) << run.out();
  EXPECT_TRUE(std::regex_match(execMax[0], std::regex("T#.*s"))) << execMax[0];
}

TEST_F(KivoRunTest, TakesItsOptionsFromAConfigFileThatTheCommandLineOverrides) {
  const auto config = [this](const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  };
  const std::string json = config("run.json", R"({"image": ")" KIVO_DEMO_IMAGE R"(", "cycles": 5, "period": "1ms",
      "watch": ["Main.cycle", ".startCount"], "persist": ")" + persistFile() + R"("})");
  const std::string toml =
      config("run.toml", "cycles = 4\nperiod = \"1ms\"\nwatch = [\"Main.cycle\"]\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* cycle;
  } cases[] = {
      {"json", {"--config", json}, "Main.cycle = 5"},
      {"json overridden", {"--config", json, "--cycles", "7"}, "Main.cycle = 7"},
      {"toml", {KIVO_DEMO_IMAGE, "--config", toml}, "Main.cycle = 4"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ChildProcess run(KIVO_RUN, row.args);
    ASSERT_EQ(run.wait(kTimeout), 0) << run.err();
    EXPECT_THAT(linesStartingWith(run.out(), "Main.cycle"), ElementsAre(row.cycle));
  }
  EXPECT_TRUE(std::filesystem::exists(persistFile()));

  const struct {
    const char* name;
    std::string text;
    const char* error;
  } errors[] = {
      {"unknown option", R"({"cycles": 5, "colour": "red"})", "--config: 'colour' is not an option"},
      {"malformed", R"({"cycles": 5,)", "--config: not valid JSON"},
      {"nested", R"({"watch": {"path": "Main.cycle"}})", "\"watch\" must be a text, a number, a boolean"},
      {"null", R"({"cycles": null})", "\"cycles\" must be"},
      {"bad value", R"({"period": "soon"})", "--period"},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.name);
    ChildProcess run(KIVO_RUN, {KIVO_DEMO_IMAGE, "--config", config("bad.json", row.text)});
    EXPECT_NE(run.wait(kTimeout), 0);
    EXPECT_THAT(run.err(), HasSubstr(row.error));
    EXPECT_THAT(run.out(), Not(HasSubstr("Demo started")));
  }
  ChildProcess missing(KIVO_RUN, {KIVO_DEMO_IMAGE, "--config", (dir_ / "none.json").string()});
  EXPECT_NE(missing.wait(kTimeout), 0);
  EXPECT_THAT(missing.err(), HasSubstr("none.json"));
}

TEST_F(KivoRunTest, CheckLoadsAndBindsEverythingAndRunsNothing) {
  auto good = demo({"--check", "--persist", persistFile(), "--watch", "Main.cycle"});
  ASSERT_EQ(good.wait(kTimeout), 0) << good.err();
  EXPECT_THAT(good.out(), HasSubstr(": ready to run Main\n"));
  EXPECT_THAT(good.out(), Not(HasSubstr("Demo started")));
  EXPECT_FALSE(std::filesystem::exists(persistFile()));  // nothing saved
  for (const auto& args : {std::vector<std::string>{KIVO_ENGINE_IMAGE, "--check", "--program", "Unbound"},
                           std::vector<std::string>{KIVO_DEMO_IMAGE, "--check", "--program", "Nope"}}) {
    SCOPED_TRACE(args[3]);
    ChildProcess bad(KIVO_RUN, args);
    EXPECT_EQ(bad.wait(kTimeout), 1);
    EXPECT_THAT(bad.out(), Not(HasSubstr("ready to run")));
  }
}

TEST_F(KivoRunTest, ARuntimeErrorLeavesAFaultReportAndOnlyTheNewestAreKept) {
  const auto faults = dir_ / "faults";
  std::filesystem::create_directory(faults);
  const auto reports = [&] {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(faults)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // A report that a kill cut short goes with the next one.
  const auto stale = faults / ".fault-20260101T000000.000Z-Violator.txt.tmp";
  std::ofstream(stale) << "kivo fault report\n";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    auto violator = engine({"--program", "Violator", "--period", "1ms", "--fault-dir", faults.string(),
                            "--fault-keep", "2"});
    EXPECT_EQ(violator.wait(kTimeout), 2);
    EXPECT_THAT(violator.err(), HasSubstr("fault report " + faults.string() + "/fault-"));
    std::this_thread::sleep_for(2ms);  // reports are named by the millisecond
  }
  EXPECT_FALSE(std::filesystem::exists(stale));
  const auto kept = reports();
  ASSERT_EQ(kept.size(), 2u);
  std::ifstream in(kept.back());
  const std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const char* line : {"kivo fault report\ntime: 20", "\nimage: ", "engine.kvu\nimage fingerprint: crc32c ",
                           "\nprogram: Violator\ntask: Violator, period 1 ms\nkind: runtime error\n",
                           "\nerror: ", "error R1030: Memory access violation\n", "\nlast line: Violator:61\n",
                           "\ncall stack:\n  Violator;", "\nstatistics: task Violator: cycles 0 ",
                           "\nvariables:\nViolator.n = "})
    EXPECT_THAT(report, HasSubstr(line));
}

TEST_F(KivoRunTest, AFatalSignalInATaskLeavesAFaultReport) {
  const auto faults = dir_ / "faults";
  std::filesystem::create_directory(faults);
  ChildProcess run(KIVO_RUN, {KIVO_RETAIN_IMAGE, "--program", "Crasher", "--period", "1ms", "--fault-dir",
                              faults.string()});
  EXPECT_EQ(run.wait(kTimeout), 128 + SIGSEGV) << run.err();
  std::vector<std::filesystem::path> reports;
  for (const auto& entry : std::filesystem::directory_iterator(faults)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex(R"(fault-\d{8}T\d{9}Z-Crasher\.txt)")))
      << reports[0];
  std::ifstream in(reports[0]);
  const std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(^kivo fault report\ntime: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)")))
      << report;
  for (const char* line : {"retain.kvu\nimage fingerprint: crc32c ", "\nprogram: Crasher\ntask: Crasher, period 1 ms\n",
                           "\nkind: fatal signal\nerror: fatal signal 11 (SIGSEGV)\nlast line: Crasher:3\n",
                           "\nstatistics: cycles 3 "})
    EXPECT_THAT(report, HasSubstr(line));
}

TEST_F(KivoRunTest, StartUpErrorsNameWhatIsWrongInOneLineWithTheDocumentedStatus) {
  std::ofstream(dir_ / "notes.txt") << "a text file, not an image\n";
  const std::string text = (dir_ / "notes.txt").string();
  const std::string folder = dir_.string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    int status;
  } cases[] = {
      {"unknown program", {KIVO_DEMO_IMAGE, "--program", "Nope"}, "program 'Nope' not found", 1},
      {"not a program", {KIVO_DEMO_IMAGE, "--program", "TON"}, "'TON' is not a program", 1},
      {"missing image", {"/nonexistent/app.kvu"}, "cannot open image /nonexistent/app.kvu", 1},
      {"a program file", {KIVO_RUN}, " is not a Kivo unit image", 1},
      {"a text file", {text}, " is not a Kivo unit image", 1},
      {"a folder", {folder}, " is not a Kivo unit image", 1},
      {"program missing from the native image", {KIVO_ENGINE_IMAGE, "--program", "Unbound"},
       "program Unbound not found in native image ", 1},
      {"persist file in a missing folder", {KIVO_DEMO_IMAGE, "--persist", "/nonexistent/demo.persist"},
       "cannot keep persistent globals in /nonexistent: No such file or directory", 1},
      {"bad period", {KIVO_DEMO_IMAGE, "--period", "10 parsecs"}, "--period", 1},
      {"negative cycles", {KIVO_DEMO_IMAGE, "--cycles", "-1"}, "--cycles: must be a positive number", 1},
      {"cycles not a number", {KIVO_DEMO_IMAGE, "--cycles", "many"}, "--cycles", 1},
      {"unknown option", {KIVO_DEMO_IMAGE, "--bogus"}, "--bogus", 1},
      {"unknown log level name", {KIVO_DEMO_IMAGE, "--cycles", "1", "--log", "kivo.vm=loud"},
       "not a number or off, error, warning, info, debug: 'loud'", 1},
      {"no image", {}, "image is required", 1},
      {"cycles and duration", {KIVO_DEMO_IMAGE, "--cycles", "3", "--duration", "1"}, "excludes", 1},
      {"persist interval without a file", {KIVO_DEMO_IMAGE, "--persist-interval", "5s"}, "requires --persist", 1},
      {"fault folder missing", {KIVO_DEMO_IMAGE, "--fault-dir", "/nonexistent/faults"},
       "cannot write fault reports into /nonexistent/faults: No such file or directory", 1},
      {"unknown watchdog action", {KIVO_DEMO_IMAGE, "--watchdog", "5ms", "--watchdog-action", "reboot"},
       "--watchdog-action", 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ChildProcess run(KIVO_RUN, row.args);
    EXPECT_EQ(run.wait(kTimeout), row.status);
    EXPECT_THAT(run.err(), HasSubstr(row.error));
    EXPECT_EQ(std::count(run.err().begin(), run.err().end(), '\n'), 1) << run.err();
    EXPECT_THAT(run.out(), Not(HasSubstr(row.error)));  // said once, not also on standard output
    EXPECT_THAT(run.err(), Not(HasSubstr("R1004")));
  }
  ChildProcess loggers(KIVO_RUN, {"--log", "list"});
  EXPECT_EQ(loggers.wait(kTimeout), 0);
  EXPECT_THAT(loggers.out(), HasSubstr("kivo.vm.VirtualMachine\n"));
  ChildProcess named(KIVO_RUN, {KIVO_DEMO_IMAGE, "--cycles", "1", "--log", "kivo.vm=debug"});
  EXPECT_EQ(named.wait(kTimeout), 0) << named.err();
  ChildProcess version(KIVO_RUN, {"--version"});
  EXPECT_EQ(version.wait(kTimeout), 0);
  EXPECT_TRUE(std::regex_match(version.out(), std::regex("kivo-run [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out();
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
