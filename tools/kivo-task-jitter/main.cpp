// kivo-task-jitter: runs one task with an empty body and reports how late
// each cycle started against its due time.
#include <kivo/task/Task.h>

#include "CycleSchedule.h"

#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// Records when each cycle's body starts and ends, for a fixed span from the
/// first start. The storage is allocated and written up front, so that the
/// body neither allocates nor touches a page for the first time.
class RecordingTask : public kivo::task::Task {
public:
  RecordingTask(std::uint64_t periodNs, std::int64_t spanNs, std::size_t capacity)
      : Task(periodNs, false, 0), span_(spanNs), starts_(capacity), ends_(capacity) {}
  ~RecordingTask() override { stop(); }

  void onExecute() override {
    const std::int64_t now = monotonicNow();
    if (done_.load(std::memory_order_relaxed)) return;
    if (count_ == 0) first_ = now;
    if (now - first_ >= span_ || count_ == starts_.size()) {
      starts_.resize(count_);
      ends_.resize(count_);
      done_.store(true, std::memory_order_release);
      return;
    }
    starts_[count_] = now;
    ends_[count_] = monotonicNow();
    ++count_;
  }

  bool done() const { return done_.load(std::memory_order_acquire); }
  /// Only once done() is true.
  const std::vector<std::int64_t>& starts() const { return starts_; }
  const std::vector<std::int64_t>& ends() const { return ends_; }

private:
  std::int64_t span_;
  std::int64_t first_ = 0;
  std::size_t count_ = 0;
  std::vector<std::int64_t> starts_, ends_;
  std::atomic<bool> done_{false};
};

/// Lateness of every cycle after the first against the due time the task's
/// schedule gave it, in nanoseconds: one period after the previous cycle's
/// due time. A cycle so late that the schedule re-bases on its start counts
/// with its whole lateness.
std::vector<std::int64_t> lateness(std::uint64_t periodNs, const std::vector<std::int64_t>& starts,
                                   const std::vector<std::int64_t>& ends) {
  kivo::task::CycleSchedule schedule(periodNs);
  std::vector<std::int64_t> late;
  late.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::int64_t due = schedule.due() + schedule.period();
    schedule.begin(starts[i]);
    if (i > 0) late.push_back(starts[i] - due);
    schedule.bodyEnded(ends[i]);
  }
  return late;
}

/// Holds /dev/cpu_dma_latency at 0 for its lifetime, as cyclictest does
/// while it measures: the processors then stay out of deep idle states,
/// whose exit latency would otherwise add to every wake-up.
class DmaLatencyHold {
public:
  DmaLatencyHold() : fd_(open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC)) {
    const std::int32_t zero = 0;
    if (fd_ >= 0 && write(fd_, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DmaLatencyHold() {
    if (fd_ >= 0) close(fd_);
  }
  DmaLatencyHold(const DmaLatencyHold&) = delete;
  DmaLatencyHold& operator=(const DmaLatencyHold&) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_;
};

double percentileUs(const std::vector<std::int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]) / 1000.0;
}

/// One line per whole microsecond of lateness that occurred (earliness
/// counts as 0): the microseconds and how many cycles were that late.
bool writeHistogram(const std::string& path, const std::vector<std::int64_t>& sorted) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::int64_t us = std::max<std::int64_t>(sorted[i], 0) / 1000;
    std::size_t j = i;
    while (j < sorted.size() && std::max<std::int64_t>(sorted[j], 0) / 1000 == us) ++j;
    std::fprintf(out, "%lld %zu\n", static_cast<long long>(us), j - i);
    i = j;
  }
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs one cyclic task with an empty body and reports the lateness of its cycle starts."};
  std::uint64_t periodUs = 0;
  std::uint64_t seconds = 0;
  app.add_option("--period-us", periodUs, "cycle period in microseconds")->required()->check(CLI::Range(1, 60'000'000));
  app.add_option("--seconds", seconds, "how long to run")->required()->check(CLI::Range(1, 86'400));
  std::string histogram;
  app.add_option("--histogram", histogram,
                 "also write the lateness to this file as a histogram: one line per whole microsecond "
                 "that occurred, the microseconds and the number of cycles");
  bool freeIdle = false;
  app.add_flag("--no-dma-latency", freeIdle,
               "leave /dev/cpu_dma_latency alone (by default it is held at 0 while measuring)");
  kivo::tool::addVersion(app, "kivo-task-jitter");
  if (const int code = kivo::tool::parse(app, "kivo-task-jitter", argc, argv, 1); code >= 0) return code;

  const std::uint64_t expected = seconds * 1'000'000 / periodUs;
  constexpr std::uint64_t kMaxCycles = 50'000'000;
  if (expected > kMaxCycles) {
    std::fprintf(stderr, "kivo-task-jitter: %llu cycles would be recorded, at most %llu are allowed\n",
                 static_cast<unsigned long long>(expected), static_cast<unsigned long long>(kMaxCycles));
    return 2;
  }

  std::unique_ptr<DmaLatencyHold> hold;
  if (!freeIdle) {
    hold = std::make_unique<DmaLatencyHold>();
    if (!hold->held()) std::fprintf(stderr, "kivo-task-jitter: cannot hold /dev/cpu_dma_latency at 0\n");
  }
  const std::uint64_t periodNs = periodUs * 1000;
  RecordingTask task(periodNs, static_cast<std::int64_t>(seconds) * 1'000'000'000, expected + expected / 10 + 16);
  task.start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  while (!task.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task.stop();
  const bool dmaLatencyHeld = hold && hold->held();
  hold.reset();

  std::vector<std::int64_t> late = lateness(periodNs, task.starts(), task.ends());
  std::sort(late.begin(), late.end());
  const std::uint64_t cycles = task.starts().size();
  const double drift = expected == 0 ? 0 : (static_cast<double>(cycles) - static_cast<double>(expected)) * 100.0 / static_cast<double>(expected);
  if (!histogram.empty() && !writeHistogram(histogram, late)) {
    std::fprintf(stderr, "kivo-task-jitter: cannot write the histogram to %s\n", histogram.c_str());
    return 1;
  }
  std::printf("period_us=%llu seconds=%llu expected_cycles=%llu drift_pct=%+.3f cpu_dma_latency=%s\n",
              static_cast<unsigned long long>(periodUs), static_cast<unsigned long long>(seconds),
              static_cast<unsigned long long>(expected), drift, dmaLatencyHeld ? "0us" : "free");
  std::printf("cycles=%llu p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f\n", static_cast<unsigned long long>(cycles),
              percentileUs(late, 0.50), percentileUs(late, 0.99), percentileUs(late, 0.999),
              late.empty() ? 0.0 : static_cast<double>(late.back()) / 1000.0);
  return 0;
}
