// What the reference host adds to each cycle (the pause gate, the cycle
// lock, the replaceable body, the count) against the machine's execute()
// alone, on an empty program and on the Demo program; and a watch printout
// against copying the same bytes out under their locks.
#include "Host.h"
#include "Watch.h"

#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VirtualMachine.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Fixture {
  explicit Fixture(const char* image, const char* program, std::vector<std::string> watches = {})
      : out(nullptr), err(nullptr) {
    kivo::run::HostOptions options;
    options.image = image;
    options.programs = {program};
    options.watches = std::move(watches);
    host = std::make_unique<kivo::run::Host>(options, out, err);
    host->load();
  }
  kivo::run::HostProgram& program() { return *host->programs().front(); }

  std::ostream out;
  std::ostream err;
  std::unique_ptr<kivo::run::Host> host;
};

void BM_ExecuteAlone_Idle(benchmark::State& state) {
  Fixture f(KIVO_ENGINE_UNIT, "Idle");
  for (auto _ : state) f.program().machine().execute();
}
BENCHMARK(BM_ExecuteAlone_Idle);

void BM_HostCycle_Idle(benchmark::State& state) {
  Fixture f(KIVO_ENGINE_UNIT, "Idle");
  for (auto _ : state) f.program().runCycle();
}
BENCHMARK(BM_HostCycle_Idle);

void BM_ExecuteAlone_Demo(benchmark::State& state) {
  Fixture f(KIVO_DEMO_UNIT, "Main");
  for (auto _ : state) f.program().machine().execute();
}
BENCHMARK(BM_ExecuteAlone_Demo);

void BM_HostCycle_Demo(benchmark::State& state) {
  Fixture f(KIVO_DEMO_UNIT, "Main");
  for (auto _ : state) f.program().runCycle();
}
BENCHMARK(BM_HostCycle_Demo);

const std::vector<std::string> kWatches{"Main.cycle", "Main.toggle", "Main.ramp", "Main.motor", "Main.history[3]",
                                        ".gTotalCycles", ".startCount"};

/// The baseline: each watched symbol's bytes copied out under its locks.
void BM_ReadWatchedBytes(benchmark::State& state) {
  Fixture f(KIVO_DEMO_UNIT, "Main", kWatches);
  std::vector<const kivo::vm::Symbol*> symbols;
  for (const auto& path : kWatches) symbols.push_back(f.host->symbols().find(path));
  unsigned char buffer[64];
  for (auto _ : state) {
    for (const auto* symbol : symbols) {
      std::lock_guard cycle(f.program().cycleLock());
      benchmark::DoNotOptimize(f.host->symbols().read(*symbol, buffer, sizeof buffer, true, 0));
    }
  }
}
BENCHMARK(BM_ReadWatchedBytes);

void BM_WatchPrintout(benchmark::State& state) {
  Fixture f(KIVO_DEMO_UNIT, "Main", kWatches);
  kivo::run::WatchService watches;
  watches.start(*f.host);
  watches.stopping(*f.host);  // no timer: print only here
  for (auto _ : state) watches.print(*f.host);
}
BENCHMARK(BM_WatchPrintout);

}  // namespace

BENCHMARK_MAIN();
