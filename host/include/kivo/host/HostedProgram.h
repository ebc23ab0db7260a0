#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/CycleLock.h>
#include <kivo/host/TaskStatistics.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kivo::task {
class Task;
}
namespace kivo::vm {
class ProgramInfo;
class VirtualMachine;
}  // namespace kivo::vm

namespace kivo::host {

class Controller;

/// One program a controller runs: its instance, the machine it runs in and
/// the task whose thread runs its cycles. Owned by the controller; lives
/// from Controller::load() until the controller is destroyed. The cycle
/// body runs on the task's thread; everything else belongs to the
/// controller's main thread.
class KIVO_HOST_API HostedProgram {
public:
  /// What one cycle does, called on the task's thread.
  using CycleBody = std::function<void(HostedProgram&)>;

  HostedProgram(const HostedProgram&) = delete;
  HostedProgram& operator=(const HostedProgram&) = delete;
  ~HostedProgram();

  const std::string& name() const { return name_; }
  /// Position in the controller's program list, which is also the
  /// program's memory section for the symbol manager.
  std::size_t index() const { return index_; }
  vm::ProgramInfo& instance() { return *instance_; }
  vm::VirtualMachine& machine() { return *machine_; }
  task::Task& task() { return *task_; }
  /// The period of its task: its own (the manifest's task), else the
  /// common one. Set on the main thread when the task is made, at the start
  /// and in an application change, while the services are held.
  std::chrono::nanoseconds period() const { return period_; }

  /// Cycles this program has completed; any thread may ask.
  std::uint64_t cycles() const { return cycles_.load(std::memory_order_acquire); }
  /// How its task keeps time; any thread may take a snapshot.
  const TaskStatistics& statistics() const { return statistics_; }
  /// The longest one of its cycles may run: ControllerOptions::watchdog,
  /// else its task's in the application manifest; none for no watchdog.
  /// Fixed by Controller::load().
  const std::optional<std::chrono::nanoseconds>& watchdog() const { return watchdog_; }

  /// Makes this program's task skip its cycles from now on and waits at
  /// most `limit` for a cycle that is running to end; true when it ended in
  /// time. The pause holds either way, as Controller::pauseTasks() does for
  /// every task; the other programs go on cycling. The two pauses are
  /// independent: a program runs only when neither holds. Any thread, once
  /// Controller::load() returned.
  bool pauseCycles(std::chrono::milliseconds limit);
  /// Lets this program's task run its cycles again (unless the whole
  /// application is paused). Any thread.
  void resumeCycles();
  /// Whether this program's own pause holds. Any thread.
  bool cyclesPaused() const { return paused_.load(std::memory_order_relaxed); }

  /// Replaces what a cycle does (for example, running it under a debugger).
  /// Only before Controller::start(). A body that throws ends the run with
  /// a runtime error.
  void setCycleBody(CycleBody body);
  /// The default cycle: one execute() of the machine.
  void execute();

  /// Held by the task thread for the whole of every cycle. Another thread
  /// that holds it sees the program's memory between two cycles: the
  /// instance's own mutex() only guards the frame image and single symbol
  /// copies, not a running cycle. Take it before any other lock.
  CycleLock& cycleLock() { return cycleLock_; }

  /// One cycle as the task runs it: nothing while the tasks are paused or
  /// once the program is done; otherwise the body under the cycle lock,
  /// then the count and the statistics (lateness, execution time, overrun,
  /// the watchdog's limit). Called on the program's task thread (or, to measure
  /// it, on one other thread before the tasks start).
  void runCycle();

private:
  friend class Controller;
  HostedProgram(Controller& controller, std::size_t index, std::string name);
  /// Counts a watchdog violation of cycle number `cycle`, which ran for
  /// `ran` ns, once, and takes the watchdog's action. Any thread.
  void watchdogViolation(std::uint64_t cycle, std::int64_t ran);
  /// The monotonic time the running cycle began, and its number (the
  /// count of cycles before it); false between cycles.
  bool runningCycle(std::int64_t& began, std::uint64_t& cycle) const;

  Controller& controller_;
  std::size_t index_;
  std::string name_;
  vm::ProgramInfo* instance_ = nullptr;  // owned; released with unloadProgram
  std::unique_ptr<vm::VirtualMachine> machine_;
  std::unique_ptr<task::Task> task_;
  std::chrono::nanoseconds period_{0};  // of task_
  CycleBody body_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<bool> finished_{false};  // set on the task thread: no more cycles
  // Read by every cycle under the cycle lock; pauseCycles() sets it, then
  // waits for the cycle lock, so no cycle starts after it returned.
  std::atomic<bool> paused_{false};
  TaskStatistics statistics_;
  std::atomic<std::int64_t> cycleBegan_{0};  // monotonic ns; 0 between cycles
  std::optional<std::chrono::nanoseconds> watchdog_;
  std::atomic<std::uint64_t> watchdogFlagged_{UINT64_MAX};  // the last cycle counted as a violation
  CycleLock cycleLock_;
};

}  // namespace kivo::host
