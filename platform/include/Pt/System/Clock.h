#pragma once

#include <Pt/Api.h>
#include <Pt/DateTime.h>

#include <cstdint>

namespace Pt::System {

/// The process's clocks. All members are safe from any thread.
class KIVO_PT_API Clock {
public:
  /// Monotonic ticks in microseconds from an arbitrary origin.
  static std::int64_t getSystemTicks();
  /// The current date and time in UTC.
  static DateTime getSystemTime();
  /// The current date and time in the process's local time zone.
  static DateTime getLocalTime();
};

}  // namespace Pt::System
