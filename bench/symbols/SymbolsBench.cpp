// The symbol manager's lookups and copies, each next to its baseline:
// find against a hash-map lookup of the same path, read and write against
// a bare mutex, memcpy and unlock of the same number of bytes.
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/task/Task.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::imagegen;

constexpr const char* kDeepPath = "Main.s.inner.x";
constexpr const char* kLastElement = "Main.big[10000]";

// A program with a nested structure, a 4-byte and a 1 KiB variable and an
// array of 10,000 INTs, among 60 other variables.
UnitSpec benchUnit() {
  UnitSpec u;
  u.name = "Bench";
  u.align = 8;
  PouSpec main;
  main.name = "Main";
  std::uint32_t offset = 0;
  auto next = [&] { return (offset += 8) - 8; };
  for (int i = 0; i < 30; ++i) main.parameters.push_back(scalar("pad" + std::to_string(i), DataType::DINT, 4, next()));
  main.parameters.push_back(structure(
      "s", 12, next(),
      {scalar("a", DataType::INT, 2, 0),
       structure("inner", 8, 4, {scalar("x", DataType::DINT, 4, 0), scalar("y", DataType::INT, 2, 4)})}));
  main.parameters.push_back(scalar("word", DataType::DINT, 4, next()));
  main.parameters.push_back(array("block", scalar("", DataType::BYTE, 1, 0), {{0, 1023}}, 1024, next()));
  main.parameters.push_back(array("big", scalar("", DataType::INT, 2, 0), {{1, 10000}}, 20000, next()));
  for (int i = 30; i < 60; ++i) main.parameters.push_back(scalar("pad" + std::to_string(i), DataType::DINT, 4, next()));
  main.frameSize = offset;
  u.pous = {main};
  return u;
}

class IdleTask : public kivo::task::Task {
public:
  IdleTask() : Task(10'000'000, false, 0) {}
  ~IdleTask() override { stop(); }
  void onExecute() override {}
};

struct Bench {
  Unit* unit;
  ProgramInfo* program;
  SymbolManager manager;
  IdleTask task;  // runs the program elsewhere: the copies below come from a foreign thread

  Bench() {
    std::istringstream image(writeImage(benchUnit()));
    unit = VirtualMachine::load(image, {}, true, true);
    program = VirtualMachine::loadProgram(*unit, "Main", false);
    attach();
    program->setTask(&task);
    task.start();
  }
  ~Bench() {
    task.stop();
    manager.dettach();
    VirtualMachine::unloadProgram(program);
    VirtualMachine::unload(unit);
  }
  void attach() { manager.attach(*unit, {program}); }
};

Bench& bench() {
  static Bench b;
  return b;
}

// ---- find ------------------------------------------------------------------

// Every top-level and nested path of the program, as a host might index them.
std::unordered_map<std::string, const Symbol*> pathIndex() {
  std::unordered_map<std::string, const Symbol*> map;
  for (const Symbol* s = bench().manager.first(); s != nullptr; s = s->next()) {
    map.emplace(s->path(), s);
    for (const Symbol* c = s->first(); c != nullptr && map.size() < 200; c = c->next()) map.emplace(c->path(), c);
  }
  map.emplace(kDeepPath, bench().manager.find(kDeepPath));
  return map;
}

void BM_HashMapLookup(benchmark::State& state) {
  const auto map = pathIndex();
  const std::string key = kDeepPath;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(key));
}
BENCHMARK(BM_HashMapLookup);

void BM_FindCached(benchmark::State& state) {
  SymbolManager& m = bench().manager;
  const std::string path = kDeepPath;
  m.find(path);
  for (auto _ : state) benchmark::DoNotOptimize(m.find(path));
}
BENCHMARK(BM_FindCached);

void findFresh(benchmark::State& state, const std::string& path) {
  Bench& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.attach();
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.manager.find(path));
  }
  b.attach();
}

void BM_FindUncached(benchmark::State& state) { findFresh(state, kDeepPath); }
BENCHMARK(BM_FindUncached);

void BM_FindLastElementUncached(benchmark::State& state) { findFresh(state, kLastElement); }
BENCHMARK(BM_FindLastElementUncached);

void BM_FindLastElementCached(benchmark::State& state) {
  SymbolManager& m = bench().manager;
  const std::string path = kLastElement;
  m.find(path);
  for (auto _ : state) benchmark::DoNotOptimize(m.find(path));
}
BENCHMARK(BM_FindLastElementCached);

// What reaching the last element costs by visiting every element before it.
void BM_WalkToLastElement(benchmark::State& state) {
  const Symbol* array = bench().manager.find("Main.big");
  for (auto _ : state) {
    const Symbol* s = array->first();
    while (const Symbol* n = s->next()) s = n;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WalkToLastElement);

// ---- read and write ----------------------------------------------------------

const Symbol& symbolOfSize(std::int64_t size) {
  return *bench().manager.find(size == 4 ? "Main.word" : "Main.block");
}

void BM_MutexMemcpy(benchmark::State& state) {
  // With the task thread running, as for the reads and writes: a process
  // of one thread locks more cheaply.
  bench();
  const auto size = static_cast<std::size_t>(state.range(0));
  std::mutex mutex;
  std::vector<unsigned char> memory(size), buffer(size);
  for (auto _ : state) {
    mutex.lock();
    std::memcpy(buffer.data(), memory.data(), size);
    mutex.unlock();
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_MutexMemcpy)->Arg(4)->Arg(1024);

void BM_Read(benchmark::State& state) {
  const Symbol& symbol = symbolOfSize(state.range(0));
  std::vector<unsigned char> buffer(symbol.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench().manager.read(symbol, buffer.data(), buffer.size(), true, 0));
  }
}
BENCHMARK(BM_Read)->Arg(4)->Arg(1024);

void BM_Write(benchmark::State& state) {
  const Symbol& symbol = symbolOfSize(state.range(0));
  std::vector<unsigned char> data(symbol.size(), 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench().manager.write(symbol, data.data(), data.size(), true, 0));
  }
}
BENCHMARK(BM_Write)->Arg(4)->Arg(1024);

// ---- ratios in pairs ----------------------------------------------------------
//
// The operation and its baseline in turn, a block of each per iteration
// (the order alternating), so that both blocks of a pair see the same
// machine. On a shared machine the median of the pairs' ratios is steadier
// than the ratio of two separate runs; it is reported as a counter.

template <class Op, class Baseline>
void inPairs(benchmark::State& state, Op op, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 2000;
  auto block = [](auto& f) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) f();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  bool opFirst = false;
  for (auto _ : state) {
    double opTime = 0;
    double baseTime = 0;
    if (opFirst) {
      opTime = block(op);
      baseTime = block(baseline);
    } else {
      baseTime = block(baseline);
      opTime = block(op);
    }
    opFirst = !opFirst;
    ratios.push_back(opTime / baseTime);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

void BM_FindCachedOverHashMap(benchmark::State& state) {
  SymbolManager& m = bench().manager;
  const auto map = pathIndex();
  const std::string path = kDeepPath;
  m.find(path);
  inPairs(
      state, [&] { benchmark::DoNotOptimize(m.find(path)); },
      [&] { benchmark::DoNotOptimize(map.find(path)); });
}
BENCHMARK(BM_FindCachedOverHashMap);

void copyOverMutexMemcpy(benchmark::State& state, bool write) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Symbol& symbol = symbolOfSize(state.range(0));
  SymbolManager& m = bench().manager;
  std::mutex mutex;
  std::vector<unsigned char> memory(size), buffer(size, 0x5A);
  auto bare = [&] {
    mutex.lock();
    if (write)
      std::memcpy(memory.data(), buffer.data(), size);
    else
      std::memcpy(buffer.data(), memory.data(), size);
    mutex.unlock();
    benchmark::DoNotOptimize(buffer.data());
  };
  auto copy = [&] {
    benchmark::DoNotOptimize(write ? m.write(symbol, buffer.data(), size, true, 0)
                                   : m.read(symbol, buffer.data(), size, true, 0));
  };
  inPairs(state, copy, bare);
}

void BM_ReadOverMutexMemcpy(benchmark::State& state) { copyOverMutexMemcpy(state, false); }
BENCHMARK(BM_ReadOverMutexMemcpy)->Arg(4)->Arg(1024);

void BM_WriteOverMutexMemcpy(benchmark::State& state) { copyOverMutexMemcpy(state, true); }
BENCHMARK(BM_WriteOverMutexMemcpy)->Arg(4)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
