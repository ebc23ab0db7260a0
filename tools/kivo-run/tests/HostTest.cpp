// The host's parts, in process: the hooks that services plug into, the
// cycle gate, value formatting, the persist file and option units.
#include "Host.h"
#include "PersistFile.h"
#include "Units.h"
#include "Watch.h"

#include <kivo/vm/DataType.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using kivo::run::Host;
using kivo::run::HostOptions;
using kivo::run::HostProgram;
using kivo::run::HostService;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

HostOptions demoOptions() {
  HostOptions options;
  options.image = KIVO_DEMO_IMAGE;
  options.period = 1ms;
  return options;
}

/// Waits until pred holds, at most a generous while.
template <class Pred>
bool eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

/// Records the hooks it sees; with probe, also whether the tasks still
/// cycle at the time.
class RecordingService final : public HostService {
public:
  RecordingService(std::string name, std::vector<std::string>& log, bool probe = false)
      : name_(std::move(name)), log_(log), probe_(probe) {}
  void start(Host& host) override { log_.push_back(name_ + ".start" + (probe_ ? cycling(host, 0ms) : "")); }
  void stopping(Host& host) override { log_.push_back(name_ + ".stopping" + (probe_ ? cycling(host, 30s) : "")); }
  void stop(Host& host) override { log_.push_back(name_ + ".stop" + (probe_ ? cycling(host, 30ms) : "")); }

private:
  /// Whether a cycle completes within the time.
  static std::string cycling(Host& host, std::chrono::milliseconds within) {
    auto& program = *host.programs().front();
    const auto before = program.cycles();
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (program.cycles() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return program.cycles() > before ? " cycling" : " idle";
  }
  std::string name_;
  std::vector<std::string>& log_;
  bool probe_;
};

TEST(HostTest, RunsServiceHooksInOrderAndTheirReverse) {
  std::ostringstream out, err;
  std::vector<std::string> log;
  {
    auto options = demoOptions();
    options.cycles = 5;
    Host host(options, out, err);
    host.load();
    host.addService(std::make_unique<RecordingService>("a", log));
    host.addService(std::make_unique<RecordingService>("b", log));
    host.start();
    EXPECT_EQ(host.run(), 0) << err.str();
  }
  EXPECT_THAT(log, ElementsAre("a.start", "b.start", "b.stopping", "a.stopping", "b.stop", "a.stop"));
}

TEST(HostTest, ServicesStartBeforeTheTasksAndStopAfterThem) {
  std::ostringstream out, err;
  std::vector<std::string> log;
  Host host(demoOptions(), out, err);
  host.load();
  host.addService(std::make_unique<RecordingService>("a", log, true));
  host.start();
  ASSERT_TRUE(eventually([&] { return host.programs().front()->cycles() >= 3; }));
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
  // stopping comes while the tasks still cycle, so it can release a stuck one.
  EXPECT_THAT(log, ElementsAre("a.start idle", "a.stopping cycling", "a.stop idle"));
}

TEST(HostTest, ACycleBodyReplacesExecuteAndSeesItsProgram) {
  std::ostringstream out, err;
  auto options = demoOptions();
  options.cycles = 4;
  Host host(options, out, err);
  host.load();
  std::vector<std::string> seen;  // only the task thread writes it until run() returns
  auto& program = *host.programs().front();
  program.setCycleBody([&seen](HostProgram& p) {
    seen.push_back(p.name());
    p.execute();
  });
  host.start();
  EXPECT_THROW(program.setCycleBody([](HostProgram&) {}), std::logic_error);
  EXPECT_EQ(host.run(), 0);
  EXPECT_THAT(seen, ElementsAre("Main", "Main", "Main", "Main"));
  EXPECT_THAT(out.str(), HasSubstr("[1] Demo started, start number 1"));
}

TEST(HostTest, AThrowingCycleBodyEndsTheRunWithARuntimeError) {
  std::ostringstream out, err;
  Host host(demoOptions(), out, err);
  host.load();
  host.programs().front()->setCycleBody([](HostProgram&) { throw std::runtime_error("error R1030: boom"); });
  host.start();
  EXPECT_EQ(host.run(), 2);
  EXPECT_TRUE(host.failed());
  EXPECT_EQ(err.str(), "kivo-run: runtime error in program Main: error R1030: boom\n");
}

TEST(HostTest, PausedTasksRunNoCycleUntilResumed) {
  std::ostringstream out, err;
  Host host(demoOptions(), out, err);
  host.load();
  host.start();
  auto& program = *host.programs().front();
  ASSERT_TRUE(eventually([&] { return program.cycles() >= 2; }));
  host.pauseTasks();
  EXPECT_TRUE(host.tasksPaused());
  const auto paused = program.cycles();
  std::this_thread::sleep_for(30ms);  // thirty periods
  EXPECT_EQ(program.cycles(), paused);
  host.resumeTasks();
  EXPECT_TRUE(eventually([&] { return program.cycles() > paused; }));
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

TEST(HostTest, TheCycleLockKeepsTheProgramBetweenCycles) {
  std::ostringstream out, err;
  Host host(demoOptions(), out, err);
  host.load();
  host.start();
  auto& program = *host.programs().front();
  const auto* cycle = host.symbols().find("Main.cycle");
  ASSERT_NE(cycle, nullptr);
  ASSERT_TRUE(eventually([&] { return program.cycles() >= 2; }));
  {
    std::lock_guard lock(program.cycleMutex());
    std::uint32_t first = 0, second = 0;
    host.symbols().read(*cycle, reinterpret_cast<unsigned char*>(&first), 4, true, 0);
    std::this_thread::sleep_for(20ms);
    host.symbols().read(*cycle, reinterpret_cast<unsigned char*>(&second), 4, true, 0);
    EXPECT_EQ(first, second);
    EXPECT_GE(first, 2u);
  }
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
}

TEST(HostTest, NamingAProgramTwiceIsAnError) {
  std::ostringstream out, err;
  auto options = demoOptions();
  options.programs = {"Main", "Main"};
  Host host(options, out, err);
  EXPECT_THROW(
      {
        try {
          host.load();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "program 'Main' named twice");
          throw;
        }
      },
      std::runtime_error);
}

// --- value formatting ----------------------------------------------------------

template <class T>
std::vector<unsigned char> bytesOf(T value) {
  std::vector<unsigned char> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

TEST(FormatValueTest, GivesEachTypeItsForm) {
  kivo::vm::SymbolManager manager;
  kivo::vm::VirtualMachine machine;
  machine.init(64, manager);
  using kivo::vm::DataType;
  const struct {
    const char* name;
    DataType type;
    std::vector<unsigned char> bytes;
    const char* text;
  } cases[] = {
      {"BOOL false", DataType::BOOL, {0}, "FALSE"},
      {"BOOL any non-zero byte", DataType::BOOL, {2}, "TRUE"},
      {"SINT", DataType::SINT, {0x80}, "-128"},
      {"INT", DataType::INT, bytesOf<short>(-300), "-300"},
      {"DINT", DataType::DINT, bytesOf<int>(-2147483647 - 1), "-2147483648"},
      {"LINT", DataType::LINT, bytesOf<std::int64_t>(-5), "-5"},
      {"USINT", DataType::USINT, {255}, "255"},
      {"UINT", DataType::UINT, bytesOf<unsigned short>(65535), "65535"},
      {"UDINT", DataType::UDINT, bytesOf<unsigned>(4000000000u), "4000000000"},
      {"ULINT", DataType::ULINT, bytesOf(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"BYTE", DataType::BYTE, {0x7f}, "127"},
      {"WORD", DataType::WORD, bytesOf<unsigned short>(0xbeef), "48879"},
      {"DWORD", DataType::DWORD, bytesOf<unsigned>(7), "7"},
      {"LWORD", DataType::LWORD, bytesOf<std::uint64_t>(9), "9"},
      {"ENUM", DataType::ENUM, bytesOf<int>(2), "2"},
      {"REAL", DataType::REAL, bytesOf(0.1f), "0.1"},
      {"REAL rounded to 6 digits", DataType::REAL, bytesOf(123456789.0f), "123457000.0"},
      {"LREAL", DataType::LREAL, bytesOf(-2.25), "-2.25"},
      {"LREAL whole", DataType::LREAL, bytesOf(100.0), "100.0"},
      {"TIME as bytes", DataType::TIME, bytesOf<std::int64_t>(0x1234), "34 12 00 00 00 00 00 00"},
      {"STRING as bytes", DataType::STRING, {'h', 'i', 0}, "68 69 00"},
      {"STRUCT as bytes", DataType::STRUCT, {1, 2, 0xab}, "01 02 ab"},
      {"a whole INT array as bytes", DataType::INT, {1, 0, 2, 0}, "01 00 02 00"},
      {"BOOL of two bytes as bytes", DataType::BOOL, {1, 0}, "01 00"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kivo::run::formatValue(*machine.context(), static_cast<int>(row.type), row.bytes.data(),
                                     row.bytes.size()),
              row.text);
  }
}

// --- persist file -------------------------------------------------------------------

class PersistFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-persist-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    unit_.globalMemPersist() = {1, 2, 3, 4};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() const { return (dir_ / "app.persist").string(); }
  void writeFile(const std::string& bytes) { std::ofstream(file(), std::ios::binary) << bytes; }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_;
  kivo::vm::Unit unit_{"App", 4};
  std::ostringstream warnings_;
};

TEST_F(PersistFileTest, SavesAndRestoresEveryByte) {
  kivo::run::savePersistentFile(unit_, file());
  EXPECT_EQ(readFile(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
  unit_.globalMemPersist() = {0, 0, 0, 0};
  EXPECT_TRUE(kivo::run::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PersistFileTest, AMissingFileChangesNothing) {
  EXPECT_FALSE(kivo::run::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
}

TEST_F(PersistFileTest, AFileOfAnotherSizeIsRestoredByPositionWithAWarning) {
  writeFile("\x09\x08");
  EXPECT_TRUE(kivo::run::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(9, 8, 3, 4));
  EXPECT_THAT(warnings_.str(), HasSubstr("holds 2 bytes, the application's persistent globals 4"));
}

TEST_F(PersistFileTest, ReplacingKeepsTheOldFilesPermissions) {
  writeFile("old");
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  kivo::run::savePersistentFile(unit_, file());
  EXPECT_EQ(readFile(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

TEST_F(PersistFileTest, AFailedSaveLeavesWhatWasThereAndNoTemporaryFile) {
  // The rename cannot replace a folder that holds something.
  std::filesystem::create_directory(file());
  std::ofstream(std::filesystem::path(file()) / "keep") << "x";
  EXPECT_THROW(kivo::run::savePersistentFile(unit_, file()), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(file()) / "keep"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(PersistFileTest, AnUnreadableFileIsAnError) {
  std::filesystem::create_directory(file());  // exists, but cannot be read as a file
  EXPECT_THROW(kivo::run::restorePersistentFile(unit_, file(), warnings_), std::runtime_error);
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
}

// --- option units -------------------------------------------------------------------

TEST(UnitsTest, ParsesDurations) {
  using std::chrono::nanoseconds;
  const struct {
    const char* text;
    nanoseconds bareUnit;
    nanoseconds value;
  } cases[] = {
      {"10ms", 1ms, 10ms}, {"250us", 1ms, 250us}, {"1.5s", 1ms, 1500ms}, {"2min", 1s, 120s},
      {"1h", 1s, 3600s},   {"7ns", 1s, 7ns},      {"5", 1s, 5s},         {"5", 1ms, 5ms},
      {"0.5", 1s, 500ms},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kivo::run::parseDuration(row.text, row.bareUnit), row.value);
  }
  for (const char* bad : {"", "ms", "-1s", "10 ms", "10parsec", "1e3ms", "99999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kivo::run::parseDuration(bad, 1ms), std::invalid_argument);
  }
}

TEST(UnitsTest, ParsesSizes) {
  const struct {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"4096", 4096}, {"16B", 16}, {"64KiB", 65536}, {"1MiB", 1048576}, {"2GiB", 2147483648}, {"500kB", 500000},
      {"1MB", 1000000},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kivo::run::parseSize(row.text), row.bytes);
  }
  for (const char* bad : {"", "MiB", "-1", "1.5MiB", "1 MiB", "1mib", "18446744073709551615GiB"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kivo::run::parseSize(bad), std::invalid_argument);
  }
}

}  // namespace
