#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::host {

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
  /// Stop once every program has run this many cycles.
  std::optional<std::uint64_t> cycles;
  /// Stop once this much time has passed since the tasks started.
  std::optional<std::chrono::nanoseconds> duration;
  /// Where persistent globals are restored from and saved to; empty for none.
  std::string persistFile;
  /// Opens every line the controller and its services write to the error
  /// stream ("NAME: runtime error in program ...").
  std::string name = "kivo-run";
};

}  // namespace kivo::host
