#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::run {

/// What the reference host is asked to run, as the command line gives it.
struct HostOptions {
  /// The unit image; the native image lies in the same directory.
  std::string image;
  /// Programs to run, in this order; empty runs every program of the unit.
  std::vector<std::string> programs;
  std::chrono::nanoseconds period = std::chrono::milliseconds(10);
  /// Stack memory of each program's machine, in bytes.
  std::uint64_t stackSize = 1024 * 1024;
  /// Stop once every program has run this many cycles.
  std::optional<std::uint64_t> cycles;
  /// Stop once this much time has passed since the tasks started.
  std::optional<std::chrono::nanoseconds> duration;
  /// Where persistent globals are restored from and saved to; empty for none.
  std::string persistFile;
  /// Variable paths printed as "PATH = VALUE" at every interval and at exit.
  std::vector<std::string> watches;
  std::chrono::nanoseconds watchInterval = std::chrono::milliseconds(500);
};

}  // namespace kivo::run
