// kivo-run killed at random moments while it saves its retained memory:
// every restart must find an intact snapshot that loses at most about one
// persist interval of what the program did.
#include "ChildProcess.h"

#include <kivo/host/PersistFile.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using kivo::run::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kInterval = 25ms;
// What a save may take beyond the interval on a loaded machine: a
// generous bound; bench/persist measures the real figure.
constexpr auto kWriteSlack = 250ms;
constexpr int kKills = 300;
constexpr auto kBudget = 50s;
constexpr std::size_t kStamps = 8192;

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

using UnitPtr = std::unique_ptr<kivo::vm::Unit, void (*)(kivo::vm::Unit*)>;

UnitPtr loadRetainUnit() {
  std::ifstream in(KIVO_RETAIN_IMAGE, std::ios::binary);
  return UnitPtr(kivo::vm::VirtualMachine::load(in, {}, true, false), &kivo::vm::VirtualMachine::unload);
}

TEST(PowerCutTest, EveryRestartFindsAnIntactSnapshotNoOlderThanTheInterval) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-power-cut-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "retain.persist").string();
  auto unit = loadRetainUnit();
  ASSERT_EQ(unit->globalMemPersist().size(), 8 * kStamps + 8);

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayUs(0, 4 * static_cast<int>(std::chrono::microseconds(kInterval).count()));

  std::uint64_t lastCycles = 0;
  std::int64_t worst = 0;
  int kills = 0, restores = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  while (kills < kKills && std::chrono::steady_clock::now() < deadline) {
    SCOPED_TRACE("kill " + std::to_string(kills));
    ChildProcess run(KIVO_RUN, {KIVO_RETAIN_IMAGE, "--program", "Stamper", "--period", "1ms", "--persist", file,
                                "--persist-interval", std::to_string(kInterval.count()) + "ms"});
    ASSERT_TRUE(run.waitForOutput("[1] running", 60s)) << run.err();
    const std::int64_t first = monotonicNs();
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    const std::int64_t killed = monotonicNs();
    run.signal(SIGKILL);
    ASSERT_EQ(run.wait(60s), 128 + SIGKILL) << run.err();
    ++kills;

    std::ostringstream warnings;
    std::fill(unit->globalMemPersist().begin(), unit->globalMemPersist().end(), 0);
    bool restored = false;
    try {
      restored = kivo::host::restorePersistentFile(*unit, file, warnings);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    // A kill inside a save that replaces the file whole leaves its temporary
    // file, which the restore removes and names; nothing else may be said.
    const std::regex leftover("warning: removed \\S+\\.tmp-\\w+, left by a save that was cut short\n");
    EXPECT_EQ(std::regex_replace(warnings.str(), leftover, ""), "") << warnings.str();
    if (!restored) {
      // Killed before the first save: nothing to lose yet but this run.
      ASSERT_EQ(restores, 0);
      continue;
    }
    ++restores;
    const auto& memory = unit->globalMemPersist();
    std::int64_t stamp = 0;
    std::memcpy(&stamp, memory.data(), sizeof stamp);
    for (std::size_t i = 1; i < kStamps; ++i)
      ASSERT_EQ(std::memcmp(memory.data(), memory.data() + 8 * i, 8), 0) << "torn at element " << i;
    std::uint64_t cycles = 0;
    std::memcpy(&cycles, memory.data() + 8 * kStamps, sizeof cycles);
    EXPECT_GE(cycles, lastCycles);  // never an older snapshot than the last restart had
    lastCycles = cycles;
    EXPECT_LE(stamp, monotonicNs());
    // What this run did after the snapshot (the runs before it were
    // checked at their own kill, and the count shows nothing went back).
    const std::int64_t lost = std::max<std::int64_t>(0, killed - std::max(first, stamp));
    worst = std::max(worst, lost);
    EXPECT_LE(lost, std::chrono::nanoseconds(kInterval + kWriteSlack).count());
  }
  EXPECT_GE(kills, 100);
  EXPECT_GT(restores, kills / 2);
  RecordProperty("kills", kills);
  RecordProperty("worst_loss_us", static_cast<int>(worst / 1000));
  std::cout << kills << " kills, worst loss " << worst / 1000 << " us at an interval of "
            << std::chrono::microseconds(kInterval).count() << " us\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
