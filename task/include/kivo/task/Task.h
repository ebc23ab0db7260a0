#pragma once

#include <kivo/task/Api.h>

#include <Pt/Connectable.h>

#include <cstdint>
#include <string>

namespace kivo::task {

class TaskImpl;
class Watchdog;

/// A periodic real-time thread that calls onExecute() once per period.
///
/// The owner (the thread that creates the task) calls start, stop, kill,
/// setName and setWatchdog; they take no lock and must not race one another.
/// isSelfTask and resolution may be called from any thread. onExecute runs
/// on the task's own thread only.
///
/// Every concrete task calls stop() in its own destructor. The base
/// destructor stops the thread too, but by then the concrete part is gone:
/// a cycle that begins in between would call a destroyed onExecute(), and a
/// body still running would use destroyed members.
class KIVO_TASK_API Task : public Pt::Connectable {
public:
  /// period: cycle period in nanoseconds (0 runs the body once). flag is
  /// stored and number is unused.
  Task(std::uint64_t period, bool flag, int number);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() override;

  /// Starts the task's thread. Throws std::logic_error when the task is
  /// already started (stop it first) and std::system_error when no thread
  /// can be created.
  virtual void start();
  /// Ends the thread after its current cycle (the cycle's timer included)
  /// and waits for it; nothing when the task was never started.
  virtual void stop();
  /// Ends the task's thread at once, without any clean-up of its body:
  /// objects on its stack are not destroyed and locks its body holds stay
  /// locked. The thread itself ends as one that returned (its thread-local
  /// objects are destroyed), and a later stop() joins it, releasing its
  /// stack: a task may be killed and started again any number of times. A
  /// thread whose thread-local clean-up blocks is left behind after a
  /// bounded wait, with a record. For a body that hangs beyond repair.
  virtual void kill();

  /// The cycle period in nanoseconds, as given to the constructor.
  std::uint64_t resolution() const;

  void setName(const std::string& name);
  const std::string& name() const;

  /// True exactly when called on this task's thread while it is recorded
  /// (from the thread's begin until stop or kill). Any thread may ask.
  bool isSelfTask() const;

  /// When the running cycle was due and when it started, in nanoseconds of
  /// the monotonic clock (CLOCK_MONOTONIC); their difference is the cycle's
  /// start lateness. Only on the task's own thread, inside onExecute(); 0
  /// for a task of period 0.
  std::int64_t cycleDue() const;
  std::int64_t cycleStart() const;

  /// No effect: the task thread always raises its own priority.
  void setHightsPriority();

  /// Records the watchdog that this task signs life to once per cycle;
  /// null ends the signing. Watchdog::registerTask calls it.
  void setWatchdog(Watchdog* watchdog);

  // The two virtual operations below keep this order: onCycleViolation
  // comes before onExecute in the virtual table.
protected:
  /// Called by the watchdog, on the watchdog's thread and under its lock,
  /// when this task missed its sign of life. It must not call the watchdog
  /// or stop this task.
  virtual void onCycleViolation();

public:
  /// The cycle body. Called on the task's thread; an exception derived from
  /// std::exception is logged and ends the thread.
  virtual void onExecute() = 0;

private:
  friend class Watchdog;

  TaskImpl* impl_;
};

}  // namespace kivo::task
