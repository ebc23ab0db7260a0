// What an online change costs an application of 10,000 variables.
//
// BM_ChangeWhileRunning: a 1 ms task runs the application while it is
// changed back and forth between its two versions; each cycle's start is
// recorded. The baseline is the same run's longest gap between two cycle
// starts away from a change; the measured figure is the longest gap before
// a first cycle of new code (the switch), and the switching cycle's extra
// lateness is that gap less the period. The longest gap while the new
// version loads beside the running one, and how long the tasks were held,
// are reported too.
//
// BM_ApplyPlan: the state transfer's plan applied (copies and
// conversions by path) against one plain copy of the same memories.
#include <kivo/host/Controller.h>
#include <kivo/host/StateTransfer.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::int64_t now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::vector<kivo::vm::ProgramInfo*> instances(kivo::host::Controller& host) {
  std::vector<kivo::vm::ProgramInfo*> list;
  for (const auto& p : host.programs()) list.push_back(&p->instance());
  return list;
}

std::unique_ptr<kivo::host::Controller> loaded(const char* image, std::ostream& sink) {
  kivo::host::ControllerOptions options;
  options.image = image;
  options.period = 1ms;
  auto host = std::make_unique<kivo::host::Controller>(options, sink, sink);
  host->load();
  return host;
}

void BM_ApplyPlan(benchmark::State& state) {
  std::ostream sink(nullptr);
  auto from = loaded(KIVO_BIG_V1, sink);
  auto to = loaded(KIVO_BIG_V2, sink);
  for (int i = 0; i < 3; ++i) from->programs().front()->runCycle();
  const kivo::host::StateTransfer plan(from->unit(), instances(*from), to->unit(), instances(*to));
  // The baseline: the bytes of the same memories, copied whole.
  const auto& instance = from->programs().front()->instance();
  std::size_t bytes = from->unit().globalMem().size() + from->unit().globalMemPersist().size();
  for (std::uint32_t k = 0; k < instance.variables().size(); ++k)
    if (instance.variableAddress(k) != nullptr) bytes += instance.variables()[k]->size();
  std::vector<unsigned char> source(bytes, 1), target(bytes);
  using Clock = std::chrono::steady_clock;
  Clock::duration base{}, measured{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    const auto t1 = Clock::now();
    plan.apply();
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    base += t1 - t0;
    measured += t2 - t1;
    ++calls;
  }
  const double baseNs = std::chrono::duration<double, std::nano>(base).count() / static_cast<double>(calls);
  const double planNs = std::chrono::duration<double, std::nano>(measured).count() / static_cast<double>(calls);
  state.counters["variables"] = static_cast<double>(plan.report().entries.size());
  state.counters["copies"] = static_cast<double>(plan.copies());
  state.counters["conversions"] = static_cast<double>(plan.conversions());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["baseline_ns"] = baseNs;
  state.counters["measured_ns"] = planNs;
  state.counters["ratio"] = planNs / baseNs;
}
BENCHMARK(BM_ApplyPlan);

void BM_ChangeWhileRunning(benchmark::State& state) {
  std::ostream sink(nullptr);
  kivo::host::ControllerOptions options;
  options.image = KIVO_BIG_V1;
  options.period = 1ms;
  kivo::host::Controller host(options, sink, sink);
  host.load();
  std::vector<std::int64_t> starts(1u << 20);
  std::vector<bool> switched(starts.size(), false);  // the first cycle of new code
  std::atomic<std::size_t> count{0};
  const kivo::vm::ProgramInfo* running = nullptr;
  host.programs().front()->setCycleBody([&](kivo::host::HostedProgram& p) {
    const auto at = count.load(std::memory_order_relaxed);
    if (at < starts.size()) {
      starts[at] = now();
      switched[at] = running != nullptr && running != &p.instance();
    }
    running = &p.instance();
    count.store(at + 1, std::memory_order_release);
    p.execute();
  });
  host.start();
  std::this_thread::sleep_for(200ms);
  std::vector<std::pair<std::int64_t, std::int64_t>> changes;  // the calls, begin and end
  double loadMs = 0, heldUs = 0;
  bool second = true;
  for (auto _ : state) {
    std::this_thread::sleep_for(150ms);
    kivo::host::ApplicationChange change;
    change.image = second ? KIVO_BIG_V2 : KIVO_BIG_V1;
    second = !second;
    const auto begin = now();
    host.changeApplication(change);
    const auto end = now();
    changes.emplace_back(begin, end);
    loadMs += static_cast<double>(end - begin) / 1e6;
    heldUs = std::max(heldUs, static_cast<double>(host.lastChangePause().count()) / 1e3);
  }
  std::this_thread::sleep_for(150ms);
  host.requestStop();
  host.shutdown();
  const std::size_t n = std::min(count.load(std::memory_order_acquire), starts.size());
  std::int64_t quiet = 0, loading = 0, across = 0;
  std::size_t late = 0, switches = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::int64_t gap = starts[i] - starts[i - 1];
    const bool changing = std::any_of(changes.begin(), changes.end(), [&](const auto& c) {
      return starts[i - 1] <= c.second && starts[i] >= c.first;
    });
    if (switched[i]) {
      ++switches;
      across = std::max(across, gap);
      if (gap >= 2 * 1'000'000) ++late;
    } else if (changing) {
      loading = std::max(loading, gap);
    } else {
      quiet = std::max(quiet, gap);
    }
  }
  state.counters["period_us"] = 1000;
  state.counters["cycles"] = static_cast<double>(n);
  state.counters["switches"] = static_cast<double>(switches);
  state.counters["baseline_gap_max_us"] = static_cast<double>(quiet) / 1e3;
  state.counters["loading_gap_max_us"] = static_cast<double>(loading) / 1e3;
  state.counters["switch_gap_max_us"] = static_cast<double>(across) / 1e3;
  state.counters["switch_extra_us"] = static_cast<double>(across - 1'000'000) / 1e3;
  state.counters["switch_missed_periods"] = static_cast<double>(late);
  state.counters["ratio"] = static_cast<double>(across) / static_cast<double>(std::max<std::int64_t>(quiet, 1));
  state.counters["held_max_us"] = heldUs;
  state.counters["change_call_ms"] = loadMs / static_cast<double>(changes.size());
}
BENCHMARK(BM_ChangeWhileRunning)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
