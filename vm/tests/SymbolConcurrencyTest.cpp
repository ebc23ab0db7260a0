#include <kivo/vm/SymbolManager.h>

#include <kivo/vm/Unit.h>

#include "SymbolFixture.h"

#include <Pt/System/Mutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::vm::test;

bool uniform(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [&](unsigned char b) { return b == bytes[0]; });
}

// Readers and writers on other threads and the program's own task all work
// on the same structure in program memory and the same global while the
// task's cycles rewrite both. Every party writes all bytes of a symbol with
// one value, so a read that is not uniform is a torn copy.
TEST(SymbolManagerConcurrencyTest, CopiesFromManyThreadsNeverTear) {
  Plant plant;
  SymbolManager& m = plant.manager;
  const Symbol* s = m.find("Main.s");         // 12 bytes in the static block
  const Symbol* pos = m.find(".gPos");        // 8 bytes of global memory
  const Symbol* level = m.find("Aux.level");  // Aux has no task
  ASSERT_TRUE(s && pos && level);
  unsigned char* sBytes = plant.main->variableAddress(2);
  unsigned char* posBytes = plant.unit->globalMem().data() + 8;

  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::atomic<int> cycles{0};
  auto check = [&](const Symbol& symbol, unsigned char* buffer) {
    if (m.read(symbol, buffer, 16, true, 0) != symbol.size()) ++failed;
    if (!uniform(buffer, symbol.size())) ++torn;
  };

  FunctionTask task(200'000, [&] {
    const auto v = static_cast<unsigned char>(cycles.fetch_add(1));
    unsigned char buffer[16];
    {
      Pt::System::MutexLock cycle(plant.main->mutex());
      std::memset(sBytes, v, 12);
      check(*s, buffer);  // its own task: no second lock
      {
        Pt::System::MutexLock global(plant.unit->globalMutex());
        std::memset(posBytes, v, 8);
      }
      check(*pos, buffer);
    }
  });
  plant.main->setTask(&task);
  task.start();

  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      unsigned char buffer[16];
      for (int i = 0; i < kRounds; ++i) {
        check(*s, buffer);
        check(*pos, buffer);
        check(*level, buffer);
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      unsigned char data[16];
      for (int i = 0; i < kRounds; ++i) {
        std::memset(data, 0x80 + w * 16 + i % 16, sizeof data);
        if (m.write(*s, data, sizeof data, true, 0) != 12) ++failed;
        if (m.write(*pos, data, sizeof data, true, 0) != 8) ++failed;
        if (m.write(*level, data, sizeof data, true, 0) != 2) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  task.stop();
  plant.main->setTask(nullptr);

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(cycles.load(), 0);
}

}  // namespace
