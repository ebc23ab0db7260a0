#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::host {

/// What the controller does when a cycle runs longer than the watchdog
/// allows: write a line, run no further cycle of that program, or stop
/// the run with exit status 3.
enum class WatchdogAction { Log, StopProgram, StopAll };

/// What a controller is asked to run.
struct ControllerOptions {
  /// The unit image; the native image lies in the same directory.
  std::string image;
  /// Programs to run, in this order; empty runs every program of the unit.
  std::vector<std::string> programs;
  std::chrono::nanoseconds period = std::chrono::milliseconds(10);
  /// Programs whose task runs at a period of its own instead of `period`
  /// (the tasks of the application's configuration).
  std::map<std::string, std::chrono::nanoseconds> programPeriods;
  /// Stack memory of each program's machine, in bytes.
  std::uint64_t stackSize = 1024 * 1024;
  /// The application's memory budget in bytes: variables, frames, static
  /// blocks, global and persistent memory and the stacks together
  /// (vm::MemoryBudget; 256 MiB by default). An application that does not
  /// fit fails to load, naming what was too large.
  static constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{256} << 20;
  std::uint64_t memoryLimit = kDefaultMemoryLimit;
  /// Stop once every program has run this many cycles.
  std::optional<std::uint64_t> cycles;
  /// Stop once this much time has passed since the tasks started.
  std::optional<std::chrono::nanoseconds> duration;
  /// Where persistent globals are restored from and saved to; empty for none.
  std::string persistFile;
  /// How often the persistent globals are saved while the programs run
  /// (and once more at the end).
  std::chrono::nanoseconds persistInterval = std::chrono::seconds(1);
  /// Where a report is written when a program fails (a runtime error, the
  /// watchdog stopping it); empty for none. Only the newest faultKeep stay.
  std::string faultDir;
  std::size_t faultKeep = 10;
  /// The longest a cycle of any program may run. None: each program takes
  /// the watchdog of its task in the application manifest beside the image
  /// (`watchdogMicros`), if it has one.
  std::optional<std::chrono::nanoseconds> watchdog;
  WatchdogAction watchdogAction = WatchdogAction::Log;
  /// Opens every line the controller and its services write to the error
  /// stream ("NAME: runtime error in program ...").
  std::string name = "kivo-run";
};

}  // namespace kivo::host
