#pragma once

#include <kivo/host/Api.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kivo::host {

/// How one program's task keeps time: its cycles, overruns and watchdog
/// violations, the execution time of its cycles and their start lateness
/// (the start after the due time) as a histogram. The task thread records
/// each cycle with a few relaxed atomic operations, without a lock or an
/// allocation; any thread takes a snapshot, and the difference of two
/// snapshots is the window between them. Times are in nanoseconds.
class KIVO_HOST_API TaskStatistics {
public:
  /// Lateness buckets: 32 ns wide below 256 ns, then eight to each power
  /// of two (a bucket spans an eighth of its lower edge) up to 2^48 ns; the
  /// last bucket takes everything beyond.
  static constexpr std::size_t kBuckets = 8 + 8 * 40;

  /// The bucket of a lateness, and the lowest lateness after the bucket.
  static std::size_t bucketOf(std::int64_t ns);
  static std::int64_t bucketEnd(std::size_t bucket);

  /// The counters at one moment, or the counts of a window.
  struct KIVO_HOST_API Snapshot {
    std::uint64_t cycles = 0;
    std::uint64_t overruns = 0;
    std::uint64_t watchdogViolations = 0;
    std::int64_t execLast = 0;
    std::int64_t execMin = 0;  ///< 0 without cycles
    std::int64_t execMax = 0;
    std::int64_t execTotal = 0;
    std::int64_t lateMax = 0;  ///< exact since start; in a window, to within its bucket
    std::array<std::uint64_t, kBuckets> lateness{};

    std::int64_t execMean() const { return cycles == 0 ? 0 : execTotal / static_cast<std::int64_t>(cycles); }
    /// The lateness that the fraction p (0 to 1) of the cycles stays at or
    /// below: the end of the bucket where that rank falls, not above lateMax.
    std::int64_t latePercentile(double p) const;
  };

  /// One cycle, on the task thread. overrun: it ran longer than its period.
  void record(std::int64_t lateness, std::int64_t exec, bool overrun) noexcept;
  /// A cycle ran longer than the watchdog allows; any thread.
  void addWatchdogViolation() noexcept;

  Snapshot snapshot() const;
  /// What happened between before and now (both snapshots of this object).
  /// execLast, execMin and execMax are now's; lateMax is the end of the
  /// highest bucket the window filled, not above now's lateMax.
  static Snapshot window(const Snapshot& now, const Snapshot& before);

private:
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> overruns_{0};
  std::atomic<std::uint64_t> watchdogViolations_{0};
  std::atomic<std::int64_t> execLast_{0};
  std::atomic<std::int64_t> execMin_{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::int64_t> execMax_{0};
  std::atomic<std::int64_t> execTotal_{0};
  std::atomic<std::int64_t> lateMax_{0};
  std::array<std::atomic<std::uint64_t>, kBuckets> lateness_{};
};

}  // namespace kivo::host
