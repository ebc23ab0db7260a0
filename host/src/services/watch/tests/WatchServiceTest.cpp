#include "WatchService.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/DataType.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VirtualMachine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

template <class T>
std::vector<unsigned char> bytesOf(T value) {
  std::vector<unsigned char> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

TEST(FormatValueTest, GivesEachTypeItsForm) {
  kivo::vm::SymbolManager manager;
  kivo::vm::VirtualMachine machine;
  machine.init(64, manager);
  using kivo::vm::DataType;
  const struct {
    const char* name;
    DataType type;
    std::vector<unsigned char> bytes;
    const char* text;
  } cases[] = {
      {"BOOL false", DataType::BOOL, {0}, "FALSE"},
      {"BOOL any non-zero byte", DataType::BOOL, {2}, "TRUE"},
      {"SINT", DataType::SINT, {0x80}, "-128"},
      {"INT", DataType::INT, bytesOf<short>(-300), "-300"},
      {"DINT", DataType::DINT, bytesOf<int>(-2147483647 - 1), "-2147483648"},
      {"LINT", DataType::LINT, bytesOf<std::int64_t>(-5), "-5"},
      {"USINT", DataType::USINT, {255}, "255"},
      {"UINT", DataType::UINT, bytesOf<unsigned short>(65535), "65535"},
      {"UDINT", DataType::UDINT, bytesOf<unsigned>(4000000000u), "4000000000"},
      {"ULINT", DataType::ULINT, bytesOf(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"BYTE", DataType::BYTE, {0x7f}, "127"},
      {"WORD", DataType::WORD, bytesOf<unsigned short>(0xbeef), "48879"},
      {"DWORD", DataType::DWORD, bytesOf<unsigned>(7), "7"},
      {"LWORD", DataType::LWORD, bytesOf<std::uint64_t>(9), "9"},
      {"ENUM", DataType::ENUM, bytesOf<int>(2), "2"},
      {"REAL", DataType::REAL, bytesOf(0.1f), "0.1"},
      {"REAL rounded to 6 digits", DataType::REAL, bytesOf(123456789.0f), "123457000.0"},
      {"LREAL", DataType::LREAL, bytesOf(-2.25), "-2.25"},
      {"LREAL whole", DataType::LREAL, bytesOf(100.0), "100.0"},
      {"TIME as bytes", DataType::TIME, bytesOf<std::int64_t>(0x1234), "34 12 00 00 00 00 00 00"},
      {"STRING as bytes", DataType::STRING, {'h', 'i', 0}, "68 69 00"},
      {"STRUCT as bytes", DataType::STRUCT, {1, 2, 0xab}, "01 02 ab"},
      {"a whole INT array as bytes", DataType::INT, {1, 0, 2, 0}, "01 00 02 00"},
      {"BOOL of two bytes as bytes", DataType::BOOL, {1, 0}, "01 00"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kivo::host::formatValue(*machine.context(), static_cast<int>(row.type), row.bytes.data(),
                                     row.bytes.size()),
              row.text);
  }
}

TEST(WatchServiceTest, ShowsAProgramWhoseCycleDoesNotEndAsBusyAndReadsTheRest) {
  using namespace std::chrono_literals;
  kivo::host::ControllerOptions options;
  options.image = KIVO_DEMO_IMAGE;
  options.period = 1ms;
  std::ostringstream out, err;
  kivo::host::Controller host(options, out, err);
  host.load();
  std::mutex mutex;
  std::condition_variable changed;
  bool inCycle = false, released = false;
  host.programs().front()->setCycleBody([&](kivo::host::HostedProgram& program) {
    program.execute();
    std::unique_lock lock(mutex);
    inCycle = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });  // stands like a program at a breakpoint
  });
  auto watches = std::make_unique<kivo::host::WatchService>(std::vector<std::string>{"Main.cycle", "Main.ramp", ".gTotalCycles"}, 1h);
  auto& service = *watches;
  host.addService(std::move(watches));
  host.start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inCycle; }));
  }
  const auto started = std::chrono::steady_clock::now();
  service.print(host);
  // One wait for the program, not one per watch of it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(out.str().substr(out.str().find("Main.cycle")),
            "Main.cycle = (program busy)\nMain.ramp = (program busy)\n.gTotalCycles = 1\n");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  host.requestStop();
  EXPECT_EQ(host.run(), 0);
  const auto cycles = std::to_string(host.programs().front()->cycles());
  EXPECT_THAT(out.str(), ::testing::EndsWith(".gTotalCycles = " + cycles + "\n"));
}

}  // namespace
