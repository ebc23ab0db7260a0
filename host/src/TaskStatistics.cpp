#include <kivo/host/TaskStatistics.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace kivo::host {

std::size_t TaskStatistics::bucketOf(std::int64_t ns) {
  if (ns < 256) return ns < 0 ? 0 : static_cast<std::size_t>(ns >> 5);
  const auto v = static_cast<std::uint64_t>(ns);
  const int exponent = 63 - std::countl_zero(v);  // 8 or more
  const std::size_t bucket = 8 + static_cast<std::size_t>(exponent - 8) * 8 + ((v >> (exponent - 3)) & 7);
  return std::min(bucket, kBuckets - 1);
}

std::int64_t TaskStatistics::bucketEnd(std::size_t bucket) {
  if (bucket < 8) return static_cast<std::int64_t>(bucket + 1) * 32;
  if (bucket >= kBuckets - 1) return std::numeric_limits<std::int64_t>::max();
  const std::size_t exponent = 8 + (bucket - 8) / 8;
  const std::uint64_t step = std::uint64_t{1} << (exponent - 3);
  return static_cast<std::int64_t>((std::uint64_t{1} << exponent) + step * ((bucket - 8) % 8 + 1));
}

void TaskStatistics::record(std::int64_t lateness, std::int64_t exec, bool overrun) noexcept {
  constexpr auto relaxed = std::memory_order_relaxed;
  // Only this thread writes the minimum and maximum: load and store do.
  if (exec < execMin_.load(relaxed)) execMin_.store(exec, relaxed);
  if (exec > execMax_.load(relaxed)) execMax_.store(exec, relaxed);
  if (lateness > lateMax_.load(relaxed)) lateMax_.store(lateness, relaxed);
  execLast_.store(exec, relaxed);
  execTotal_.fetch_add(exec, relaxed);
  lateness_[bucketOf(lateness)].fetch_add(1, relaxed);
  if (overrun) overruns_.fetch_add(1, relaxed);
  // Last: a reader that sees the count sees the cycle's other counters.
  cycles_.fetch_add(1, std::memory_order_release);
}

void TaskStatistics::addWatchdogViolation() noexcept { watchdogViolations_.fetch_add(1, std::memory_order_relaxed); }

TaskStatistics::Snapshot TaskStatistics::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Snapshot s;
  s.cycles = cycles_.load(std::memory_order_acquire);
  s.overruns = overruns_.load(relaxed);
  s.watchdogViolations = watchdogViolations_.load(relaxed);
  s.execLast = execLast_.load(relaxed);
  s.execMax = execMax_.load(relaxed);
  s.execTotal = execTotal_.load(relaxed);
  s.lateMax = lateMax_.load(relaxed);
  const auto min = execMin_.load(relaxed);
  s.execMin = s.cycles == 0 || min == std::numeric_limits<std::int64_t>::max() ? 0 : min;
  for (std::size_t i = 0; i < kBuckets; ++i) s.lateness[i] = lateness_[i].load(relaxed);
  return s;
}

TaskStatistics::Snapshot TaskStatistics::window(const Snapshot& now, const Snapshot& before) {
  Snapshot w = now;
  w.cycles = now.cycles - before.cycles;
  w.overruns = now.overruns - before.overruns;
  w.watchdogViolations = now.watchdogViolations - before.watchdogViolations;
  w.execTotal = now.execTotal - before.execTotal;
  w.lateMax = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // The counters are read one by one while the task runs: a bucket may
    // run ahead of the cycle count, never behind an earlier snapshot.
    w.lateness[i] = now.lateness[i] >= before.lateness[i] ? now.lateness[i] - before.lateness[i] : 0;
    if (w.lateness[i] != 0) w.lateMax = std::min(bucketEnd(i), now.lateMax);
  }
  return w;
}

std::int64_t TaskStatistics::Snapshot::latePercentile(double p) const {
  std::uint64_t total = 0;
  for (const auto n : lateness) total += n;
  if (total == 0) return 0;
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(std::clamp(p, 0.0, 1.0) * static_cast<double>(total))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += lateness[i];
    if (seen >= rank) return std::min(bucketEnd(i), lateMax);
  }
  return lateMax;
}

}  // namespace kivo::host
