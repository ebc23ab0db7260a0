#include <kivo/vm/VMContext.h>

#include <kivo/vm/Callable.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/Symbol.h>

#include "EngineFixture.h"

#include <Pt/System/Library.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kivo::vm;
using test::EngineApp;

// A context over its own stack, for the services that need no native code.
struct Fixture {
  Fixture() : context(stack.data(), stack.size()) {
    context.setUnit(app.unit.get());
    context.setSymbolManager(&app.symbols);
  }
  EngineApp app{{"Caller"}};
  std::vector<unsigned char> stack = std::vector<unsigned char>(256);
  DebuggerContext context;
};

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string fileOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using Counter = int (*)();

int cleanupsOf(Context& c, const std::string& library) {
  return reinterpret_cast<Counter>(c.resolveSymbol(library, "helperCleanups"))();
}

TEST(VMContextTest, EnterFunctionTakesTheStaticSectionOfTheCallable) {
  Fixture f;
  Callable* adder = f.app.unit->callables().at("Adder");
  f.context.enterFunction("Adder", 4);
  EXPECT_EQ(f.context.currentFunction(), "Adder");
  EXPECT_EQ(f.context.staticSection(), adder->staticSection());
  EXPECT_EQ(f.context.staticSectionSize(), 4u);

  // A size past the section the unit holds is cut to it, so the address
  // check never admits bytes beyond it.
  f.context.enterFunction("Adder", 4096);
  EXPECT_EQ(f.context.staticSectionSize(), 8u);

  f.context.enterFunction("Caller_Reset", 12);  // an action has no section
  EXPECT_EQ(f.context.currentFunction(), "Caller_Reset");
  EXPECT_EQ(f.context.staticSection(), nullptr);
  EXPECT_EQ(f.context.staticSectionSize(), 12u);

  f.context.enterFunction("Adder", 8);
  try {
    f.context.enterFunction("Nowhere", 8);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "getStaticSection: function not found");
  }
  EXPECT_EQ(f.context.currentFunction(), "Adder");
  EXPECT_EQ(f.context.staticSection(), adder->staticSection());
  EXPECT_THROW(f.context.getStaticSection(nullptr), std::runtime_error);

  f.context.setUnit(nullptr);
  EXPECT_THROW(f.context.getStaticSection("Adder"), std::runtime_error);
}

TEST(VMContextTest, SymbolAccessGoesThroughTheManager) {
  Fixture f;
  const Symbol* count = f.context.findSymbol(".gCount");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(f.context.firstSymbol(), f.app.symbols.first());
  const std::int32_t value = -42;
  EXPECT_EQ(f.context.writeSymbol(count, reinterpret_cast<const unsigned char*>(&value), 4, 0), 4u);
  std::int32_t back = 0;
  EXPECT_EQ(f.context.readSymbol(count, reinterpret_cast<unsigned char*>(&back), 4, 0), 4u);
  EXPECT_EQ(back, -42);

  // Null symbol, size 0, no manager: 0 and nothing touched.
  EXPECT_EQ(f.context.readSymbol(nullptr, reinterpret_cast<unsigned char*>(&back), 4, 0), 0u);
  EXPECT_EQ(f.context.writeSymbol(count, reinterpret_cast<const unsigned char*>(&value), 0, 0), 0u);
  f.context.setSymbolManager(nullptr);
  EXPECT_EQ(f.context.findSymbol(".gCount"), nullptr);
  EXPECT_EQ(f.context.firstSymbol(), nullptr);
  EXPECT_EQ(f.context.readSymbol(count, reinterpret_cast<unsigned char*>(&back), 4, 0), 0u);
  EXPECT_EQ(f.context.writeSymbol(count, reinterpret_cast<const unsigned char*>(&value), 4, 0), 0u);
}

// Two programs' contexts over one manager look up on their own threads at
// once, as breakpoint conditions do; the thread sanitizer sees any race.
TEST(VMContextTest, ContextsSharingAManagerLookUpFromSeveralThreads) {
  Fixture f;
  std::vector<unsigned char> otherStack(256);
  DebuggerContext other(otherStack.data(), otherStack.size());
  other.setUnit(f.app.unit.get());
  other.setSymbolManager(&f.app.symbols);
  const Symbol* expected = f.context.findSymbol(".gCount");
  ASSERT_NE(expected, nullptr);
  std::atomic<int> misses{0};
  auto lookUp = [&](DebuggerContext& context) {
    for (int i = 0; i < 200; ++i) {
      if (context.findSymbol(i % 2 == 0 ? ".gCount" : ".GCOUNT") == nullptr) ++misses;
      if (context.findSymbol(".noSuchVariable") != nullptr) ++misses;
      if (context.firstSymbol() == nullptr) ++misses;
    }
  };
  std::thread a([&] { lookUp(f.context); });
  std::thread b([&] { lookUp(other); });
  a.join();
  b.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(f.context.findSymbol(".gCount")->offset(), expected->offset());
}

TEST(VMContextTest, ResolveSymbolLoadsALibraryOnceAndCachesItsSymbols) {
  Fixture f;
  void* first = f.context.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(first)(2, 3), 5);
  EXPECT_EQ(f.context.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd"), first);
  // The same library from another context: the registry is the process's.
  Fixture other;
  EXPECT_EQ(other.context.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd"), first);

  try {
    f.context.resolveSymbol(KIVO_NATIVE_HELPER, "helperMissing");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "symbol not found");
  }
  // The library stays registered after a miss.
  EXPECT_EQ(f.context.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd"), first);
  EXPECT_THROW(f.context.resolveSymbol(directoryOf(KIVO_NATIVE_HELPER) + "/libkivo-none.so", "x"),
               Pt::System::OpenLibraryFailed);
}

TEST(VMContextTest, CacheKeepsLibraryAndSymbolApart) {
  // Joined into one text, library "x.s" with symbol "ohelperAdd" would meet
  // library "x.so" with symbol "helperAdd" and get its cached address.
  Fixture f;
  const std::string path = KIVO_NATIVE_PLAIN;
  ASSERT_NE(f.context.resolveSymbol(path, "helperAdd"), nullptr);
  EXPECT_THROW(f.context.resolveSymbol(path.substr(0, path.size() - 1), path.substr(path.size() - 1) + "helperAdd"),
               Pt::System::OpenLibraryFailed);
}

TEST(VMContextTest, EndRunsEachRegisteredCleanupOnce) {
  EngineApp app({"Resolver"});
  VirtualMachine vm;
  app.select(vm, "Resolver", 64);
  vm.execute();
  vm.execute();
  std::int32_t sum = 0;
  app.symbols.read(*app.symbols.find("Resolver.sum"), reinterpret_cast<unsigned char*>(&sum), 4, true, 0);
  EXPECT_EQ(sum, 4);  // helperAdd bound at run time, twice
  Context& c = *vm.context();
  vm.end();  // whatever this process registered so far

  // A path text no other test uses: registered here for the first time. The
  // count is the library file's, whatever the text that loaded it.
  const std::string path = directoryOf(KIVO_NATIVE_HELPER) + "/./" + fileOf(KIVO_NATIVE_HELPER);
  const int before = cleanupsOf(c, path);
  vm.end();
  EXPECT_EQ(cleanupsOf(c, path), before + 1);
  vm.end();
  EXPECT_EQ(cleanupsOf(c, path), before + 1);

  // Libraries already in the registry are not registered again.
  vm.execute();
  EXPECT_EQ(cleanupsOf(c, path), before + 1);
  vm.end();
  EXPECT_EQ(cleanupsOf(c, path), before + 1);

  // A library without a cleanup entry point adds nothing.
  c.resolveSymbol(KIVO_NATIVE_PLAIN, "helperAdd");
  EXPECT_NO_THROW(vm.end());
  EXPECT_EQ(cleanupsOf(c, path), before + 1);
}

// Whether another thread found the global lock taken while a cleanup ran.
std::atomic<Pt::System::Mutex*> probedLock{nullptr};
std::atomic<int> lockedDuringCleanup{-1};

void probeGlobalLock() {
  bool taken = false;
  std::thread other([&taken] {
    Pt::System::Mutex* m = probedLock.load();
    if (m->tryLock())
      m->unlock();
    else
      taken = true;
  });
  other.join();
  lockedDuringCleanup = taken ? 1 : 0;
}

TEST(VMContextTest, CleanupsRunUnderTheGlobalLock) {
  EngineApp app({"Counter"});
  VirtualMachine vm;
  app.select(vm, "Counter", 64);
  vm.execute();
  vm.end();  // whatever this process registered so far
  Context& c = *vm.context();
  const std::string path = directoryOf(KIVO_NATIVE_HELPER) + "/././" + fileOf(KIVO_NATIVE_HELPER);
  using SetProbe = void (*)(void (*)());
  auto setProbe = reinterpret_cast<SetProbe>(c.resolveSymbol(path, "helperSetProbe"));
  probedLock = &app.unit->globalMutex();
  setProbe(&probeGlobalLock);
  vm.end();
  setProbe(nullptr);
  EXPECT_EQ(lockedDuringCleanup.load(), 1);
  // Released afterwards.
  const bool free = app.unit->globalMutex().tryLock();
  EXPECT_TRUE(free);
  if (free) app.unit->globalMutex().unlock();
}

TEST(VMContextTest, AThrowingCleanupSkipsTheRestAndEmptiesTheList) {
  EngineApp app({"Resolver"});
  VirtualMachine vm;
  app.select(vm, "Resolver", 64);
  vm.execute();
  Context& c = *vm.context();
  vm.end();  // whatever earlier tests registered

  const std::string later = directoryOf(KIVO_NATIVE_HELPER) + "/.//" + fileOf(KIVO_NATIVE_HELPER);
  const int before = cleanupsOf(c, KIVO_NATIVE_THROWER);
  const int helperBefore = cleanupsOf(c, later);  // registered after the thrower
  try {
    vm.end();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "helper cleanup failed");
  }
  EXPECT_EQ(cleanupsOf(c, KIVO_NATIVE_THROWER), before + 1);
  EXPECT_EQ(cleanupsOf(c, later), helperBefore);
  EXPECT_NO_THROW(vm.end());
  EXPECT_EQ(cleanupsOf(c, KIVO_NATIVE_THROWER), before + 1);
  EXPECT_EQ(cleanupsOf(c, later), helperBefore);
}

}  // namespace
