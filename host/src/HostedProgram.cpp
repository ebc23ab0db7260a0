#include <kivo/host/HostedProgram.h>

#include <kivo/host/Controller.h>

#include "FatalSignals.h"
#include "PersistWriter.h"

#include <kivo/task/Task.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace kivo::host {

HostedProgram::HostedProgram(Controller& controller, std::size_t index, std::string name)
    : controller_(controller), index_(index), name_(std::move(name)), body_([](HostedProgram& p) { p.execute(); }) {}

HostedProgram::~HostedProgram() {
  task_.reset();  // joins the thread before the machine and instance go
  machine_.reset();
  vm::VirtualMachine::unloadProgram(instance_);
}

void HostedProgram::setCycleBody(CycleBody body) {
  if (controller_.tasksStarted_) throw std::logic_error("setCycleBody: the tasks already run");
  body_ = std::move(body);
}

void HostedProgram::execute() { machine_->execute(); }

namespace {

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string milliseconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  return text;
}

}  // namespace

void HostedProgram::runCycle() {
  if (finished_.load(std::memory_order_relaxed)) return;
  std::string error;
  std::int64_t began = 0, ended = 0, lateness = 0;
  const std::uint64_t number = cycles_.load(std::memory_order_relaxed);
  // The whole cycle, its count and its bookkeeping included, under the
  // lock: whoever holds every cycle lock (an application change) knows
  // that no task is anywhere in the program or its controller's state.
  std::lock_guard cycle(cycleLock_);
  if (finished_.load(std::memory_order_relaxed)) return;  // ended while this cycle waited
  if (controller_.paused_.load(std::memory_order_relaxed) || paused_.load(std::memory_order_relaxed)) return;
  FatalSignals::setCurrent(this);
  // The task's schedule is known on its own thread only, where the
  // cycle began when the task started it (a cycle run elsewhere, to
  // measure it, is never late).
  if (task_ && task_->isSelfTask()) {
    began = task_->cycleStart();
    lateness = began - task_->cycleDue();
  } else {
    began = monotonicNow();
  }
  cycleBegan_.store(began, std::memory_order_release);
  try {
    body_(*this);
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "unknown error";
  } catch (...) {
    error = "unknown exception";
  }
  ended = monotonicNow();
  cycleBegan_.store(0, std::memory_order_release);
  FatalSignals::setCurrent(nullptr);
  if (!error.empty()) {
    controller_.programFailed(*this, error);
    return;
  }
  const std::int64_t exec = ended - began;
  statistics_.record(lateness, exec, exec > period_.count());
  if (watchdog_ && exec > watchdog_->count()) watchdogViolation(number, exec);
  if (controller_.persistWriter_) controller_.persistWriter_->cycleEnded();
  const auto done = cycles_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto& limit = controller_.options().cycles;
  if (limit && done >= *limit) controller_.programFinished(*this);
}

bool HostedProgram::pauseCycles(std::chrono::milliseconds limit) {
  paused_.store(true, std::memory_order_relaxed);
  // A cycle that took its lock before the flag was set ends first.
  if (!cycleLock_.try_lock_for(std::max(limit, std::chrono::milliseconds(0)))) return false;
  cycleLock_.unlock();
  return true;
}

void HostedProgram::resumeCycles() { paused_.store(false, std::memory_order_relaxed); }

bool HostedProgram::runningCycle(std::int64_t& began, std::uint64_t& cycle) const {
  // The count before and after: the start read between them is that of
  // the cycle with that number, unless one ended meanwhile.
  const auto before = cycles_.load(std::memory_order_acquire);
  began = cycleBegan_.load(std::memory_order_acquire);
  const auto after = cycles_.load(std::memory_order_acquire);
  cycle = before;
  return began != 0 && before == after && !finished_.load(std::memory_order_acquire);
}

void HostedProgram::watchdogViolation(std::uint64_t cycle, std::int64_t ran) {
  if (watchdogFlagged_.exchange(cycle, std::memory_order_acq_rel) == cycle) return;
  statistics_.addWatchdogViolation();
  const auto& options = controller_.options();
  const std::string what = "watchdog: a cycle of program " + name_ + " ran " + milliseconds(ran) + ", longer than " +
                           milliseconds(watchdog_->count());
  switch (options.watchdogAction) {
    case WatchdogAction::Log:
      controller_.report(what);
      break;
    case WatchdogAction::StopProgram:
      controller_.report(what + "; program " + name_ + " stopped");
      controller_.reportFault(*this, "watchdog", what);
      controller_.programFinished(*this);
      break;
    case WatchdogAction::StopAll:
      controller_.report(what + "; every program stopped");
      controller_.reportFault(*this, "watchdog", what);
      // No program starts another cycle while the stop gets under way.
      for (const auto& program : controller_.programs()) program->finished_.store(true, std::memory_order_release);
      controller_.fail(3);
      break;
  }
}

}  // namespace kivo::host
