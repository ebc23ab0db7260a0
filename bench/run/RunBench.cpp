// What the reference host adds to each cycle (the pause check, the cycle
// lock, the replaceable body, the count) against the machine's execute()
// alone, on an empty program and on the Demo program; and a watch printout
// against copying the same bytes out under their locks. Each pair runs in
// one loop; the counters give both times per call and the ratio.
#include <kivo/host/Controller.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VirtualMachine.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Fixture {
  Fixture(const char* image, const char* program) : out(nullptr), err(nullptr) {
    kivo::host::ControllerOptions options;
    options.image = image;
    options.programs = {program};
    host = std::make_unique<kivo::host::Controller>(options, out, err);
    host->load();
  }
  kivo::host::HostedProgram& program() { return *host->programs().front(); }

  std::ostream out;
  std::ostream err;
  std::unique_ptr<kivo::host::Controller> host;
};

/// Runs baseline and measured in alternating blocks within one loop, so
/// that the load of a shared machine weighs on both alike, and reports
/// both times per call and their ratio.
template <class Baseline, class Measured>
void alternate(benchmark::State& state, Baseline baseline, Measured measured) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 256;
  Clock::duration base{}, host{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) baseline();
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) measured();
    const auto t2 = Clock::now();
    base += t1 - t0;
    host += t2 - t1;
    calls += kBlock;
  }
  const double baseNs = std::chrono::duration<double, std::nano>(base).count() / static_cast<double>(calls);
  const double hostNs = std::chrono::duration<double, std::nano>(host).count() / static_cast<double>(calls);
  state.counters["baseline_ns"] = baseNs;
  state.counters["measured_ns"] = hostNs;
  state.counters["ratio"] = hostNs / baseNs;
}

/// execute() alone against the host's cycle around it.
void cycleAgainstExecute(benchmark::State& state, const char* image, const char* name) {
  Fixture f(image, name);
  auto& program = f.program();
  alternate(
      state, [&] { program.machine().execute(); }, [&] { program.runCycle(); });
}

void BM_HostCycle_EmptyProgram(benchmark::State& state) { cycleAgainstExecute(state, KIVO_ENGINE_UNIT, "Idle"); }
BENCHMARK(BM_HostCycle_EmptyProgram);

void BM_HostCycle_DemoProgram(benchmark::State& state) { cycleAgainstExecute(state, KIVO_DEMO_UNIT, "Main"); }
BENCHMARK(BM_HostCycle_DemoProgram);

/// A printout of seven watches against copying their bytes out under the
/// same locks.
void BM_WatchPrintout(benchmark::State& state) {
  const std::vector<std::string> paths{"Main.cycle",      "Main.toggle",   "Main.ramp",  "Main.motor",
                                       "Main.history[3]", ".gTotalCycles", ".startCount"};
  Fixture f(KIVO_DEMO_UNIT, "Main");
  std::vector<const kivo::vm::Symbol*> symbols;
  for (const auto& path : paths) symbols.push_back(f.host->symbols().find(path));
  kivo::host::ServiceSettings settings;
  for (const auto& path : paths) settings.add("watch", path);
  settings.add("watch-interval", "1h");
  std::unique_ptr<kivo::host::Service> watches;
  for (const auto& type : kivo::host::serviceTypes())
    if (type.name == "watch") watches = type.create(settings);
  watches->start(*f.host);
  watches->stopping(*f.host);  // no timer from here on: each stop() prints once
  unsigned char buffer[64];
  alternate(
      state,
      [&] {
        for (const auto* symbol : symbols) {
          std::lock_guard cycle(f.program().cycleLock());
          benchmark::DoNotOptimize(f.host->symbols().read(*symbol, buffer, sizeof buffer, true, 0));
        }
      },
      [&] { watches->stop(*f.host); });
}
BENCHMARK(BM_WatchPrintout);

}  // namespace

BENCHMARK_MAIN();
