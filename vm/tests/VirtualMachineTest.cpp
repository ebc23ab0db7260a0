#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/Callable.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Symbol.h>

#include "EngineFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;
using test::EngineApp;
using test::MessageSink;
using test::TestMachine;

template <class T>
T valueAt(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
T read(EngineApp& app, const std::string& path) {
  const Symbol* s = app.symbols.find(path);
  EXPECT_NE(s, nullptr) << path;
  T v{};
  if (s != nullptr) {
    EXPECT_EQ(app.symbols.read(*s, reinterpret_cast<unsigned char*>(&v), sizeof v, true, 0), sizeof v);
  }
  return v;
}

template <class T>
void write(EngineApp& app, const std::string& path, T v) {
  const Symbol* s = app.symbols.find(path);
  ASSERT_NE(s, nullptr) << path;
  ASSERT_EQ(app.symbols.write(*s, reinterpret_cast<const unsigned char*>(&v), sizeof v, true, 0), sizeof v);
}

// Collects what a machine reports for a failed cycle.
struct Failure {
  explicit Failure(VirtualMachine& vm) {
    vm.messageEvent().connect([this](const std::string& text) { messages.push_back(text); });
  }
  void watch(DebuggerContext& context) {
    context.terminated().connect([this] { ++terminations; });
  }
  std::vector<std::string> messages;
  int terminations = 0;
};

TEST(VirtualMachineTest, CyclesStartFromTheFrameImageAndKeepTheStaticBlock) {
  EngineApp app({"Counter"});
  TestMachine vm;
  app.select(vm, "Counter", 1024);
  for (int i = 0; i < 3; ++i) vm.execute();

  // tick lives in the frame: every cycle starts from the image's 0.
  EXPECT_EQ(read<std::int32_t>(app, "Counter.tick"), 0);
  EXPECT_EQ(valueAt<std::int32_t>(vm.readMemoryByOffset(0, 4).data()), 1);
  // count starts from the static image (100); total adds tick (1) a cycle.
  EXPECT_EQ(read<std::int32_t>(app, "Counter.count"), 103);
  EXPECT_EQ(read<std::int64_t>(app, "Counter.total"), 3);
  EXPECT_EQ(read<float>(app, "Counter.level"), 51.5f);
  EXPECT_EQ(read<std::int32_t>(app, ".gCount"), 3);
  EXPECT_EQ(read<std::uint32_t>(app, ".pStarts"), 1u);

  // A frame variable written through the symbol manager changes the image
  // and so every following cycle.
  write<std::int32_t>(app, "Counter.tick", 10);
  vm.execute();
  vm.execute();
  EXPECT_EQ(read<std::int64_t>(app, "Counter.total"), 3 + 11 + 11);
  EXPECT_EQ(read<std::int32_t>(app, "Counter.tick"), 10);
  EXPECT_EQ(vm.getCallStack(), "");
}

TEST(VirtualMachineTest, ReinitKeepsTheMemoryAndReplacesTheContext) {
  EngineApp app({"Counter"});
  TestMachine vm;
  EXPECT_EQ(vm.context(), nullptr);
  app.select(vm, "Counter", 64);
  vm.execute();
  vm.init(128, app.symbols);
  EXPECT_NE(vm.context(), nullptr);
  EXPECT_EQ(vm.context()->stackSize(), 128u);
  EXPECT_EQ(vm.context()->symbolManager(), &app.symbols);
  // The old frame bytes survive the resize until the next cycle.
  EXPECT_EQ(valueAt<std::int32_t>(vm.context()->stackBase()), 1);
  vm.execute();
  EXPECT_EQ(read<std::int32_t>(app, "Counter.count"), 102);
}

TEST(VirtualMachineTest, RuntimeErrorsAreReportedThenThrown) {
  EngineApp app({"Counter"}, false);
  EngineApp bound({"Counter"});
  const std::string r1001 = "Runtime error R1001: Program not found in this unit";
  const std::string r1007 = "Runtime error R1007: Not enough memory to run this program";
  struct Row {
    const char* name;
    ProgramInfo* program;
    std::uint64_t memory;
    std::string text;
    bool logic;  // std::logic_error rather than std::runtime_error
  };
  const Row rows[] = {
      {"nothing selected", nullptr, 1024, r1001, true},
      {"not bound", &app["Counter"], 1024, r1001, true},
      {"memory equal to the frame", &bound["Counter"], 32, r1007, false},
      {"no memory", &bound["Counter"], 0, r1007, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualMachine vm;
    Failure seen(vm);
    vm.init(row.memory, app.symbols);
    seen.watch(*vm.context());
    if (row.program != nullptr) vm.begin(*row.program);
    try {
      vm.execute();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(row.logic);
      EXPECT_EQ(e.what(), row.text);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(row.logic);
      EXPECT_EQ(e.what(), row.text);
    }
    EXPECT_EQ(seen.messages, std::vector<std::string>{row.text});
    EXPECT_EQ(seen.terminations, 1);
  }

  // One byte more than the frame runs.
  VirtualMachine vm;
  bound.select(vm, "Counter", 33);
  EXPECT_NO_THROW(vm.execute());
}

TEST(VirtualMachineTest, AccessViolationPassesOutAndLeavesTheCallOnTheStack) {
  EngineApp app({"Violator"});
  TestMachine vm;
  Failure seen(vm);
  app.select(vm, "Violator", 256);
  for (int cycle = 0; cycle < 2; ++cycle) {
    try {
      vm.execute();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), " Function 'Violator'  line = 61 internal code 7: error R1030: Memory access violation");
    }
    // Kept for inspection, and not piled up by the next cycle.
    EXPECT_EQ(vm.getCallStack(), "Violator;0\n");
  }
  EXPECT_TRUE(seen.messages.empty());
}

TEST(VirtualMachineTest, ReadsStayInsideTheRegionWhereTheyStart) {
  EngineApp app({"Counter"});
  TestMachine vm;
  EXPECT_EQ(vm.readMemoryByOffset(0, 4), std::vector<unsigned char>(4, 0));  // no context yet
  app.select(vm, "Counter", 64);
  vm.execute();
  auto& global = app.unit->globalMem();
  for (std::size_t i = 0; i < global.size(); ++i) global[i] = static_cast<unsigned char>(i + 1);
  app.unit->globalMemPersist()[0] = 0xAB;

  const auto bytes = [](std::initializer_list<unsigned char> b) { return std::vector<unsigned char>(b); };
  const std::uint32_t g = VirtualMachine::offsetBaseGlobal();
  const std::uint32_t p = VirtualMachine::offsetBaseGlobalPers();
  const struct {
    const char* name;
    std::uint32_t address;
    std::uint64_t length;
    std::vector<unsigned char> expected;
  } byOffset[] = {
      {"global bytes 4 and 5", g + 4, 2, bytes({5, 6})},
      {"last global bytes", g + 38, 2, bytes({39, 40})},
      {"past the global memory", g + 39, 2, bytes({0, 0})},
      {"persistent byte 0", p, 1, bytes({0xAB})},
      {"past the persistent memory", p + 3, 2, bytes({0, 0})},
      {"stack from the frame", 0, 4, bytes({1, 0, 0, 0})},
      {"past the stack", 63, 2, bytes({0, 0})},
      {"far outside the stack", 0x7FFFFFFE, 1, bytes({0})},
      {"length 0", g, 0, {}},
  };
  for (const auto& row : byOffset) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vm.readMemoryByOffset(row.address, row.length), row.expected);
  }

  const auto at = [](const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); };
  const DebuggerContext& c = *vm.context();
  const struct {
    const char* name;
    std::uint64_t address;
    std::uint64_t length;
    std::vector<unsigned char> expected;
  } byAddress[] = {
      {"global memory", at(global.data() + 4), 2, bytes({5, 6})},
      {"to the end of the global memory", at(global.data() + 38), 2, bytes({39, 40})},
      {"across the end of the global memory", at(global.data() + 39), 2, bytes({0, 0})},
      {"stack", at(c.stackBase()), 4, bytes({1, 0, 0, 0})},
      {"across the end of the stack", at(c.stackBase() + 63), 2, bytes({0, 0})},
      {"outside every region", at(&c), 3, bytes({0, 0, 0})},
      {"null", 0, 1, bytes({0})},
      {"length 0", at(global.data()), 0, {}},
  };
  for (const auto& row : byAddress) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vm.readMemory(row.address, row.length), row.expected);
  }
}

TEST(VirtualMachineTest, CompiledCodePostsMessagesAboveLevelZero) {
  MessageSink sink;
  EngineApp app({"Messenger"});
  VirtualMachine vm;
  app.select(vm, "Messenger", 64);
  vm.execute();
  vm.execute();
  const std::vector<std::pair<int, std::string>> expected = {{1, "cycle 1"}, {1, "cycle 2"}};
  EXPECT_EQ(sink.drain(), expected);
}

TEST(VirtualMachineTest, MessageEventIsAPlainValue) {
  MessageEvent a(7, "text");
  MessageEvent b = a;
  MessageEvent c(std::move(a));
  EXPECT_EQ(b.level(), 7);
  EXPECT_EQ(c.message(), "text");
  b = MessageEvent(3, "other");
  EXPECT_EQ(b.message(), "other");
  EXPECT_EQ(c.clone()->typeInfo(), typeid(MessageEvent));
}

}  // namespace
