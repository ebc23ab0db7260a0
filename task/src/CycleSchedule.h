#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace kivo::task {

/// Due times of a periodic task on a monotonic clock, in nanoseconds.
///
/// Each cycle is due one period after the previous cycle's due time, so
/// wake-up latencies do not add up over the cycles. When the previous body
/// ran past the next due time (an overrun), or a cycle starts a whole period
/// late, the cycle starts at once and the schedule re-bases on its start:
/// missed periods are not caught up.
class CycleSchedule {
public:
  /// Longest period the schedule keeps exactly; longer ones are waited for
  /// in steps of the timer's wait limit anyway.
  static constexpr std::int64_t kMaxPeriod = std::numeric_limits<std::int64_t>::max() / 4;

  explicit CycleSchedule(std::uint64_t periodNs)
      : period_(static_cast<std::int64_t>(std::min<std::uint64_t>(periodNs, kMaxPeriod))) {}

  /// A cycle starts at now. Answers the relative due time of the next cycle
  /// in units of 100 ns (truncated), which the timer is armed with.
  std::uint64_t begin(std::int64_t now) {
    if (first_ || rebase_) {
      due_ = now;
    } else {
      due_ = next_;
      if (now - due_ >= period_) due_ = now;
    }
    first_ = false;
    rebase_ = false;
    next_ = due_ + period_;
    return static_cast<std::uint64_t>(next_ - now) / 100;
  }

  /// The body returned at now, before the wait for the timer.
  void bodyEnded(std::int64_t now) { rebase_ = now >= next_; }
  /// The wait for the timer did not end with the timer expired.
  void waitFailed() { rebase_ = true; }

  /// The due time of the current cycle.
  std::int64_t due() const { return due_; }
  std::int64_t period() const { return period_; }

private:
  std::int64_t period_;
  std::int64_t due_ = 0;
  std::int64_t next_ = 0;
  bool first_ = true;
  bool rebase_ = false;
};

/// The timer setting for a relative due time in 100 ns units. A due time of
/// 0 becomes 1 ns: an all-zero setting would disarm the timer instead of
/// letting it expire at once.
inline itimerspec timerSettingFor(std::uint64_t units) {
  constexpr std::uint64_t kUnitsPerSecond = 10'000'000;
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(units / kUnitsPerSecond);
  setting.it_value.tv_nsec = static_cast<long>(units % kUnitsPerSecond * 100);
  if (units == 0) setting.it_value.tv_nsec = 1;
  return setting;
}

/// The text of the record written when a timer wait did not end with the
/// timer expired.
inline std::string cycleViolationText(std::uint64_t periodNs) {
  return "Cycle violation expected = " + std::to_string(periodNs / 1'000'000) + "(ms) ";
}

}  // namespace kivo::task
