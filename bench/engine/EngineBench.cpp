// The execution engine's hot paths next to their baselines: the line hook
// with no points and with 100 points in other POUs against a bare virtual
// call and a bare mutex lock and unlock; a cycle of an empty program with a
// 64 B and a 64 KiB frame against a memcpy of the frame.
#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/System/Mutex.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;

constexpr int kLines = 100;

// The same virtual slot with nothing behind it.
class BareContext final : public VMContext {
public:
  BareContext(unsigned char* stack, std::uint64_t size) : VMContext(stack, size) {}
  void updateLine(int) override {}
};

template <class C>
void reportLines(benchmark::State& state, C& context) {
  Context* c = &context;
  benchmark::DoNotOptimize(c);
  int line = 0;
  for (auto _ : state) {
    c->updateLine(line + 1);
    line = line + 1 == kLines ? 0 : line + 1;
  }
}

void BM_BareVirtualCall(benchmark::State& state) {
  std::vector<unsigned char> stack(64);
  BareContext context(stack.data(), stack.size());
  reportLines(state, context);
}
BENCHMARK(BM_BareVirtualCall);

void BM_BareMutexLockUnlock(benchmark::State& state) {
  Pt::System::Mutex mutex;
  Pt::System::Mutex* m = &mutex;
  benchmark::DoNotOptimize(m);
  for (auto _ : state) {
    m->lock();
    m->unlock();
  }
}
BENCHMARK(BM_BareMutexLockUnlock);

void BM_UpdateLineNoPoints(benchmark::State& state) {
  std::vector<unsigned char> stack(64);
  DebuggerContext context(stack.data(), stack.size());
  context.setCurrentFunction("Main");
  reportLines(state, context);
}
BENCHMARK(BM_UpdateLineNoPoints);

// 100 breakpoints on the same lines as the reported ones, each in a POU of
// its own: every report must match the current function against them.
void BM_UpdateLine100PointsElsewhere(benchmark::State& state) {
  std::vector<unsigned char> stack(64);
  DebuggerContext context(stack.data(), stack.size());
  context.setCurrentFunction("Main");
  for (int i = 0; i < 100; ++i)
    context.setBreakpoint(BreakPoint("Other" + std::to_string(i), 1 + i % kLines, "", 0, ""));
  reportLines(state, context);
}
BENCHMARK(BM_UpdateLine100PointsElsewhere);

struct EngineApp {
  EngineApp() {
    std::ifstream in(KIVO_ENGINE_UNIT, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the engine test unit");
    unit = VirtualMachine::load(in, {}, true, true);
    unit->setFile(KIVO_ENGINE_UNIT);
  }
  ~EngineApp() { VirtualMachine::unload(unit); }
  Unit* unit;
};

void executeEmpty(benchmark::State& state, const char* program) {
  EngineApp app;
  ProgramInfo* instance = VirtualMachine::loadProgram(*app.unit, program, true);
  SymbolManager symbols;
  symbols.attach(*app.unit, {instance});
  VirtualMachine vm;
  vm.init(instance->memorySize() + 1024, symbols);
  vm.begin(*instance);
  for (auto _ : state) vm.execute();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * instance->memorySize()));
  symbols.dettach();
  VirtualMachine::unloadProgram(instance);
}

void copyFrame(benchmark::State& state, std::size_t size) {
  std::vector<unsigned char> image(size, 1);
  std::vector<unsigned char> stack(size + 1024);
  for (auto _ : state) {
    std::memcpy(stack.data(), image.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_MemcpyFrame64B(benchmark::State& state) { copyFrame(state, 64); }
void BM_ExecuteEmpty64B(benchmark::State& state) { executeEmpty(state, "Idle"); }
void BM_MemcpyFrame64KiB(benchmark::State& state) { copyFrame(state, 65536); }
void BM_ExecuteEmpty64KiB(benchmark::State& state) { executeEmpty(state, "Bulk"); }
BENCHMARK(BM_MemcpyFrame64B);
BENCHMARK(BM_ExecuteEmpty64B);
BENCHMARK(BM_MemcpyFrame64KiB);
BENCHMARK(BM_ExecuteEmpty64KiB);

}  // namespace

BENCHMARK_MAIN();
