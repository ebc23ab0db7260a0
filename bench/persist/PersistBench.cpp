// The cost of saving 64 KiB of retained memory while a 1 ms task runs: the
// start lateness of its cycles (p99 and max) with the persist file saved at
// an interval against the same controller without one, in alternating
// rounds of one second each. And the retained data a kill -9 at a random
// moment loses: kivo-run is started, killed at a random time and its file
// restored, many times; the loss is the time since the restored snapshot,
// as a multiple of the interval.
#include "ChildProcess.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>
#include <kivo/host/PersistFile.h>
#include <kivo/task/Task.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::filesystem::path scratchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("kivo-bench-persist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

/// The lateness of every cycle of a 1 ms Ticker over one round, in ns.
std::vector<std::int64_t> latenessRound(bool persist, std::chrono::nanoseconds interval,
                                        std::chrono::nanoseconds round) {
  std::ostream out(nullptr), err(nullptr);
  kivo::host::ControllerOptions options;
  options.image = KIVO_RETAIN_UNIT;
  options.programs = {"Ticker"};
  options.period = 1ms;
  if (persist) {
    options.persistFile = (scratchDir() / "retain.persist").string();
    options.persistInterval = interval;
  }
  kivo::host::Controller host(options, out, err);
  host.load();
  std::vector<std::int64_t> lateness;
  lateness.reserve(static_cast<std::size_t>(round / 1ms) * 2 + 16);
  auto& program = *host.programs().front();
  program.setCycleBody([&lateness](kivo::host::HostedProgram& p) {
    if (lateness.size() < lateness.capacity()) lateness.push_back(p.task().cycleStart() - p.task().cycleDue());
    p.execute();
  });
  host.start();
  std::this_thread::sleep_for(round);
  host.shutdown();
  if (lateness.size() > 10) lateness.erase(lateness.begin(), lateness.begin() + 10);  // the start-up
  return lateness;
}

double percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return static_cast<double>(values[at]);
}

void BM_SnapshotLateness(benchmark::State& state) {
  const auto interval = std::chrono::milliseconds(state.range(0));
  std::vector<std::int64_t> without, with;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      const auto a = latenessRound(false, interval, 1s);
      const auto b = latenessRound(true, interval, 1s);
      without.insert(without.end(), a.begin(), a.end());
      with.insert(with.end(), b.begin(), b.end());
    }
  }
  const double p99Without = percentile(without, 0.99), p99With = percentile(with, 0.99);
  state.counters["cycles"] = static_cast<double>(with.size());
  state.counters["p99_without_us"] = p99Without / 1000;
  state.counters["p99_with_us"] = p99With / 1000;
  state.counters["p99_ratio"] = p99With / std::max(p99Without, 1.0);
  state.counters["max_without_us"] = percentile(without, 1.0) / 1000;
  state.counters["max_with_us"] = percentile(with, 1.0) / 1000;
  std::filesystem::remove_all(scratchDir());
}
BENCHMARK(BM_SnapshotLateness)->Arg(10)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

/// Kills a Stamper (which writes its cycle's time all over its retained
/// memory) at a uniformly random moment between two and three intervals
/// after its first cycle, and restores what it left.
void BM_KillLoss(benchmark::State& state) {
  const auto interval = std::chrono::milliseconds(state.range(0));
  const int kills = static_cast<int>(state.range(1));
  const std::string file = (scratchDir() / "stamper.persist").string();
  std::ifstream image(KIVO_RETAIN_UNIT, std::ios::binary);
  std::unique_ptr<kivo::vm::Unit, void (*)(kivo::vm::Unit*)> unit(
      kivo::vm::VirtualMachine::load(image, {}, true, false), &kivo::vm::VirtualMachine::unload);
  std::mt19937 random(12345);
  const auto intervalNs = std::chrono::nanoseconds(interval).count();
  std::uniform_int_distribution<std::int64_t> phase(2 * intervalNs, 3 * intervalNs);
  std::int64_t worst = 0, total = 0;
  int torn = 0, failed = 0;
  for (auto _ : state) {
    for (int k = 0; k < kills; ++k) {
      kivo::run::testing::ChildProcess run(KIVO_RUN, {KIVO_RETAIN_UNIT, "--program", "Stamper", "--period", "1ms",
                                                       "--persist", file, "--persist-interval",
                                                       std::to_string(interval.count()) + "ms"});
      if (!run.waitForOutput("[1] running", 30s)) {
        state.SkipWithError("kivo-run did not start");
        return;
      }
      const std::int64_t first = monotonicNs();
      std::this_thread::sleep_for(std::chrono::nanoseconds(phase(random)));
      const std::int64_t killed = monotonicNs();
      run.signal(SIGKILL);
      run.wait(30s);
      std::ostringstream warnings;
      try {
        if (!kivo::host::restorePersistentFile(*unit, file, warnings)) ++failed;
      } catch (const std::exception&) {
        ++failed;
        continue;
      }
      const auto& memory = unit->globalMemPersist();
      std::int64_t stamp = 0;
      std::memcpy(&stamp, memory.data(), sizeof stamp);
      for (std::size_t i = 1; i < 8192; ++i)
        if (std::memcmp(memory.data(), memory.data() + 8 * i, 8) != 0) {
          ++torn;
          break;
        }
      const std::int64_t lost = std::max<std::int64_t>(0, killed - std::max(first, stamp));
      worst = std::max(worst, lost);
      total += lost;
    }
  }
  state.counters["kills"] = kills;
  state.counters["torn"] = torn;
  state.counters["unrestorable"] = failed;
  state.counters["worst_loss_ms"] = static_cast<double>(worst) / 1e6;
  state.counters["mean_loss_ms"] = static_cast<double>(total) / kills / 1e6;
  state.counters["worst_loss_per_interval"] = static_cast<double>(worst) / static_cast<double>(intervalNs);
  std::filesystem::remove_all(scratchDir());
}
BENCHMARK(BM_KillLoss)->Args({100, 60})->Args({1000, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
