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
#include <string>
#include <thread>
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

// The printout at the end comes once: not again when one after the last
// cycle shows the final values already. In table form, a header and a row
// per printout.
TEST(WatchServiceTest, TheFinalSampleIsPrintedOnceInEitherForm) {
  using namespace std::chrono_literals;
  for (const auto format : {kivo::host::WatchService::Format::Lines, kivo::host::WatchService::Format::Table}) {
    for (const bool printedAfterTheEnd : {false, true}) {
      SCOPED_TRACE(std::string(format == kivo::host::WatchService::Format::Table ? "table" : "lines") +
                   (printedAfterTheEnd ? ", printed after the last cycle" : ""));
      kivo::host::ControllerOptions options;
      options.image = KIVO_DEMO_IMAGE;
      options.period = 1ms;
      options.cycles = 5;
      std::ostringstream out, err;
      kivo::host::Controller host(options, out, err);
      host.load();
      auto watches = std::make_unique<kivo::host::WatchService>(
          std::vector<std::string>{"Main.cycle", ".gTotalCycles"}, 1h, format);
      auto& service = *watches;
      host.addService(std::move(watches));
      host.start();
      if (printedAfterTheEnd) {
        // On the main thread, as the interval's printout, after the last
        // cycle and before run() stops the services.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (host.programs().front()->cycles() < 5 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        service.print(host);
      }
      EXPECT_EQ(host.run(), 0);
      // The program's own messages ("[1] ...") aside.
      std::string text;
      std::istringstream lines(out.str());
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.front() != '[') text += line + '\n';
      if (format == kivo::host::WatchService::Format::Lines) {
        EXPECT_EQ(text, "Main.cycle = 5\n.gTotalCycles = 5\n");
      } else {
        EXPECT_EQ(text, "Main.cycle    .gTotalCycles\n5             5\n");
      }
    }
  }
}

}  // namespace
