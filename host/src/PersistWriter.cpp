#include "PersistWriter.h"

#include <kivo/host/PersistFile.h>

#include <exception>

#include <sys/resource.h>
#include <unistd.h>

namespace kivo::host {

PersistWriter::PersistWriter(PersistFile& file, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds cycleWait, Report report)
    : file_(file), interval_(interval), cycleWait_(cycleWait), report_(std::move(report)) {}

PersistWriter::~PersistWriter() { stop(); }

void PersistWriter::start() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void PersistWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PersistWriter::cycleEnded() noexcept {
  if (request_.load(std::memory_order_acquire) != kRequested) return;
  int expected = kRequested;
  if (!request_.compare_exchange_strong(expected, kCopying, std::memory_order_acq_rel)) return;
  file_.capture();
  byTasks_.fetch_add(1, std::memory_order_relaxed);
  request_.store(kIdle, std::memory_order_release);
  taken_.release();
}

bool PersistWriter::sleepUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, when, [this] { return stopping_; });
}

void PersistWriter::takeSnapshot() {
  request_.store(kRequested, std::memory_order_release);
  if (taken_.try_acquire_for(cycleWait_)) return;
  int expected = kRequested;
  if (request_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    file_.capture();  // no cycle ended in time
    byWriter_.fetch_add(1, std::memory_order_relaxed);
  } else {
    taken_.acquire();  // a task is copying right now
  }
}

void PersistWriter::run() {
  // Below the tasks and the main loop: its checksums and writes must not
  // delay a cycle's wake-up on a shared processor. Failure changes nothing.
  [[maybe_unused]] const int niced = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  // A fixed rate: a slow save does not push the following ones back.
  auto next = std::chrono::steady_clock::now() + interval_;
  // A save that keeps failing is said once, whichever step it fails at
  // (the first may fail replacing the file, the next opening it).
  bool failing = false;
  while (sleepUntil(next)) {
    const auto now = std::chrono::steady_clock::now();
    do next += interval_;
    while (next <= now);
    takeSnapshot();
    try {
      file_.write();
      saves_.fetch_add(1, std::memory_order_relaxed);
      failing = false;
    } catch (const std::exception& e) {
      if (!failing) report_(e.what());
      failing = true;
    }
  }
}

}  // namespace kivo::host
