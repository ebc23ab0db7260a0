#pragma once

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

namespace kivo::host {

class PersistFile;

/// Saves the persist file at a fixed rate while the programs run. At every
/// interval it asks for a snapshot; the first task that ends a cycle takes
/// it (cycleEnded), so that the copy is made between two cycles; when no
/// cycle ends within a short wait (the tasks are paused, or a program
/// stands at a breakpoint) this thread takes it itself. Either way the copy
/// is all that happens under the unit's global lock; the checksum, the
/// write and the sync run on this thread. Errors go to report, once until
/// a save works again.
class PersistWriter {
public:
  using Report = std::function<void(const std::string&)>;

  /// cycleWait: how long a snapshot waits for a cycle to end.
  PersistWriter(PersistFile& file, std::chrono::nanoseconds interval, std::chrono::nanoseconds cycleWait,
                Report report);
  ~PersistWriter();
  PersistWriter(const PersistWriter&) = delete;
  PersistWriter& operator=(const PersistWriter&) = delete;

  void start();
  /// Ends the thread after the save under way; the caller saves last.
  void stop();

  /// A task ended a cycle: takes the snapshot if one is asked for. Task
  /// threads; allocates nothing, and takes no lock unless it copies.
  void cycleEnded() noexcept;

  /// Snapshots taken by a task and by the writer itself, and saves written.
  std::uint64_t takenByTasks() const { return byTasks_.load(std::memory_order_relaxed); }
  std::uint64_t takenByWriter() const { return byWriter_.load(std::memory_order_relaxed); }
  std::uint64_t saves() const { return saves_.load(std::memory_order_relaxed); }

private:
  enum : int { kIdle, kRequested, kCopying };

  void run();
  void takeSnapshot();
  bool sleepUntil(std::chrono::steady_clock::time_point when);

  PersistFile& file_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds cycleWait_;
  Report report_;

  std::atomic<int> request_{kIdle};
  std::binary_semaphore taken_{0};  // released by the task that copied
  std::atomic<std::uint64_t> byTasks_{0}, byWriter_{0}, saves_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kivo::host
