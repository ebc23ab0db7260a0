#pragma once

#include "ThreadKill.h"

#include <Pt/System/Mutex.h>
#include <Pt/System/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace Pt::System {
class Logger;
}

namespace kivo::task {

class Task;
class Watchdog;

/// The state of one task and its thread body. start, stop and kill are for
/// the owner; the running flag, the thread identity and the watchdog are
/// what the task thread shares with other threads.
class TaskImpl {
public:
  /// The longest wait for the cycle timer, in milliseconds.
  static constexpr int kWaitLimitMs = 120'000;

  TaskImpl(std::uint64_t period, bool flag);
  TaskImpl(const TaskImpl&) = delete;
  TaskImpl& operator=(const TaskImpl&) = delete;
  virtual ~TaskImpl();

  void start(Task* owner);
  void stop();
  void kill();

  bool isSelfTask() const {
    return runningHere() == this && identity_.load(std::memory_order_acquire) != std::thread::id();
  }
  std::uint64_t period() const { return period_; }
  bool flag() const { return flag_; }
  std::int64_t cycleDue() const { return cycleDue_; }
  std::int64_t cycleStart() const { return cycleStart_; }

  void setName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }

  void setWatchdog(Watchdog* watchdog);
  /// Ends the signing only when the task signs life to this watchdog.
  void clearWatchdog(const Watchdog* watchdog);
  Watchdog* watchdog();

private:
  /// The task whose thread the caller is, or null: a cheaper question than
  /// the thread's identity, which isSelfTask asks on every symbol copy.
  static const TaskImpl* runningHere();

  void run();
  void runCycles();
  /// Calls the body; false when it threw (the record is written).
  bool execute();
  /// Waits from now until the cycle timer expires at expiry (monotonic
  /// nanoseconds); false when it did not expire within the wait limit.
  bool waitForTimer(std::int64_t expiry, std::int64_t now);
  void signOfLife();
  /// Writes a failure record built by build(), only when it is enabled.
  template <class Build>
  void log(Build&& build);

  std::unique_ptr<Pt::System::AttachedThread> thread_;
  std::atomic<std::thread::id> identity_{};
  Task* owner_ = nullptr;
  std::uint64_t period_;
  bool flag_;
  std::atomic<bool> running_{false};
  std::string name_;
  // The running cycle's due and start times; only the task thread uses them.
  std::int64_t cycleDue_ = 0;
  std::int64_t cycleStart_ = 0;

  std::atomic<bool> watched_{false};  // watchdog_ is set; read without the lock on every cycle
  Pt::System::Mutex watchdogLock_;
  Watchdog* watchdog_ KIVO_GUARDED_BY(watchdogLock_) = nullptr;
  KillState killState_;
  bool killed_ = false;  // the thread's work was cut short by kill
  bool stuck_ = false;   // killed, but it did not end: it is detached, not joined
};

/// The loggers of the library.
Pt::System::Logger& taskLogger();
Pt::System::Logger& watchdogLogger();

}  // namespace kivo::task
