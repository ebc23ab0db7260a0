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
