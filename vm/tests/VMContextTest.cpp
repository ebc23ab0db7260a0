#include <kivo/vm/VMContext.h>

#include <kivo/vm/Callable.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/Symbol.h>

#include "EngineFixture.h"

#include <Pt/System/Library.h>
#include <Pt/System/Path.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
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

// How often the cleanup of the library at that path ran, read through a
// handle of the test's own: a read through a context would bind the library
// for that context's machine.
int cleanupsOf(const std::string& library) {
  static std::map<std::string, std::unique_ptr<Pt::System::Library>> opened;  // kept open
  auto& handle = opened[library];
  if (!handle) handle = std::make_unique<Pt::System::Library>(Pt::System::Path(library));
  return reinterpret_cast<Counter>(handle->resolve("helperCleanups"))();
}

// Runs the cleanups that machines of earlier tests left behind (a machine
// without a context ends no binding of its own).
void endLeftovers() { VirtualMachine().end(); }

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

TEST(VMContextTest, EndRunsEachArmedCleanupOnce) {
  EngineApp app({"Resolver"});
  VirtualMachine vm;
  app.select(vm, "Resolver", 64);
  endLeftovers();
  const int before = cleanupsOf(KIVO_NATIVE_HELPER);
  vm.execute();
  vm.execute();
  std::int32_t sum = 0;
  app.symbols.read(*app.symbols.find("Resolver.sum"), reinterpret_cast<unsigned char*>(&sum), 4, true, 0);
  EXPECT_EQ(sum, 4);  // helperAdd bound at run time, twice
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before);
  vm.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);
  vm.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);

  // A bind after the cleanup (from the symbol cache) arms it again.
  vm.execute();
  vm.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 2);

  // The same file under another path text is the same library, with one
  // cleanup.
  Context& c = *vm.context();
  c.resolveSymbol(directoryOf(KIVO_NATIVE_HELPER) + "/./" + fileOf(KIVO_NATIVE_HELPER), "helperAdd");
  vm.execute();
  vm.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 3);

  // A library without a cleanup entry point adds nothing.
  c.resolveSymbol(KIVO_NATIVE_PLAIN, "helperAdd");
  EXPECT_NO_THROW(vm.end());
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 3);
}

// Two machines of one process, as an application change leaves them: the
// one that ends first must not clean up a library the other still uses.
TEST(VMContextTest, ALibraryIsCleanedUpWhenTheLastMachineThatBoundItEnds) {
  struct Case {
    const char* first;  // the program of the machine that ends first
    const char* second;
    int afterFirst;  // cleanups when the first has ended
    int afterSecond;
  };
  const Case cases[] = {
      {"Resolver", "Resolver", 0, 1},  // both bind it, the second from the cache
      {"Resolver", "Counter", 1, 1},   // only the one that ends first
      {"Counter", "Resolver", 0, 1},   // only the one that ends last
      {"Counter", "Counter", 0, 0},    // neither
  };
  EngineApp app({"Resolver", "Counter"});
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.first) + " ends before " + k.second);
    endLeftovers();
    VirtualMachine first;
    VirtualMachine second;
    app.select(first, k.first, 64);
    app.select(second, k.second, 64);
    first.execute();
    second.execute();
    const int before = cleanupsOf(KIVO_NATIVE_HELPER);
    first.end();
    EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER) - before, k.afterFirst);
    second.end();
    EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER) - before, k.afterSecond);
  }

  // Cleaned up by both, then bound again by one: the other's end leaves it.
  VirtualMachine a;
  VirtualMachine b;
  app.select(a, "Resolver", 64);
  app.select(b, "Resolver", 64);
  a.execute();
  b.execute();
  const int before = cleanupsOf(KIVO_NATIVE_HELPER);
  a.end();
  b.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);
  a.execute();
  b.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);
  a.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 2);
}

TEST(VMContextTest, AMachineKeepsItsBindingsAcrossInitAndALostContextKeepsNone) {
  EngineApp app({"Resolver", "Counter"});
  endLeftovers();
  VirtualMachine resolver;
  VirtualMachine other;
  app.select(resolver, "Resolver", 64);
  app.select(other, "Counter", 64);
  resolver.execute();
  const int before = cleanupsOf(KIVO_NATIVE_HELPER);

  // init() gives the machine a new context: what the old one bound, the
  // machine still binds.
  app.select(resolver, "Resolver", 128);
  other.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before);
  resolver.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);

  // A context destroyed without its machine's end: the library it bound is
  // cleaned up at the next end of any machine.
  {
    std::vector<unsigned char> stack(256);
    DebuggerContext gone(stack.data(), stack.size());
    gone.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd");
    other.end();
    EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);
  }
  other.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 2);
}

// Machines bind on their own threads while another machine ends again and
// again; the thread sanitizer sees any race in the registry.
TEST(VMContextTest, MachinesBindOnTheirThreadsWhileAnotherEnds) {
  EngineApp left({"Resolver", "Counter"});
  EngineApp right({"Resolver"});
  VirtualMachine a;
  VirtualMachine b;
  VirtualMachine idle;
  left.select(a, "Resolver", 64);
  right.select(b, "Resolver", 64);
  left.select(idle, "Counter", 64);
  endLeftovers();
  const int before = cleanupsOf(KIVO_NATIVE_HELPER);
  std::atomic<int> running{2};
  auto cycles = [&running](VirtualMachine& vm) {
    for (int i = 0; i < 200; ++i) vm.execute();
    --running;
  };
  std::thread ta(cycles, std::ref(a));
  std::thread tb(cycles, std::ref(b));
  int ends = 0;
  while (running.load() > 0 || ends == 0) {
    idle.end();
    ++ends;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before);
  a.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before);
  b.end();
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), before + 1);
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
  vm.end();  // whatever this process left
  Context& c = *vm.context();
  using SetProbe = void (*)(void (*)());
  auto setProbe = reinterpret_cast<SetProbe>(c.resolveSymbol(KIVO_NATIVE_HELPER, "helperSetProbe"));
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

TEST(VMContextTest, AThrowingCleanupSkipsTheRestAndDisarmsThem) {
  EngineApp app({"Counter"});
  VirtualMachine vm;
  app.select(vm, "Counter", 64);
  vm.execute();
  Context& c = *vm.context();
  vm.end();  // whatever earlier tests left

  c.resolveSymbol(KIVO_NATIVE_THROWER, "helperAdd");
  c.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd");  // armed after the thrower
  const int before = cleanupsOf(KIVO_NATIVE_THROWER);
  const int helperBefore = cleanupsOf(KIVO_NATIVE_HELPER);
  try {
    vm.end();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "helper cleanup failed");
  }
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_THROWER), before + 1);
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), helperBefore);
  EXPECT_NO_THROW(vm.end());
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_THROWER), before + 1);
  EXPECT_EQ(cleanupsOf(KIVO_NATIVE_HELPER), helperBefore);
  // The global lock was released on the way out.
  const bool free = app.unit->globalMutex().tryLock();
  EXPECT_TRUE(free);
  if (free) app.unit->globalMutex().unlock();
}

}  // namespace
