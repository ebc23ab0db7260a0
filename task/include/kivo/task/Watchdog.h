#pragma once

#include <kivo/task/Api.h>
#include <kivo/task/Task.h>

#include <Pt/System/Mutex.h>

#include <cstdint>
#include <map>
#include <memory>

namespace kivo::task {

/// A task that checks, once per run of its own 1.1 ms cycle, that every
/// registered task signed life within its period, and calls the task's
/// onCycleViolation() when it did not. Each check counts as 1 ms; a task
/// whose resolution() is not a whole number of milliseconds is never
/// checked.
///
/// registerTask, unregisterTask and the check are safe from any thread
/// (the table has one lock); register and unregister one task from one
/// thread at a time. Unregister a task before destroying it. start and stop
/// are for the owner, as for any task.
class KIVO_TASK_API Watchdog : public Task {
public:
  Watchdog();
  ~Watchdog() override;

  /// Runs the check thread.
  void start() override;
  /// Stops the check thread.
  void stop() override;

  /// Enters the task as alive with no time elapsed and makes it sign life
  /// to this watchdog (taking it from another watchdog if it had one).
  /// Registering a registered task starts its period afresh. Throws
  /// std::invalid_argument for a null task.
  void registerTask(Task* task) KIVO_EXCLUDES(lock_);
  /// Removes the task's entry and ends its signing; an unknown task is
  /// ignored.
  void unregisterTask(Task* task) KIVO_EXCLUDES(lock_);

protected:
  /// Marks the task alive for its current period; an unknown task is
  /// ignored. Called on the task's thread once per cycle.
  void signOfLife(Task* task) KIVO_EXCLUDES(lock_);

private:
  friend class TaskImpl;

  struct WatchEntry {
    Task* task;
    bool alive;
    std::uint64_t elapsed;  // ns since the entry's last check
  };

  void onExecute() override KIVO_EXCLUDES(lock_);

  std::map<Task*, std::unique_ptr<WatchEntry>> table_ KIVO_GUARDED_BY(lock_);
  Pt::System::Mutex lock_;
};

}  // namespace kivo::task
