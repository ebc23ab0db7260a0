#include "TaskImpl.h"

#include "CycleSchedule.h"

#include <kivo/task/Task.h>
#include <kivo/task/Watchdog.h>

#include <Pt/System/Logger.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

namespace kivo::task {

namespace {

constexpr int kFailureLevel = 200;

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The Linux counterparts of a real-time process class and a time-critical
// thread: the process's memory locked, and the highest FIFO priority for the
// calling thread. Pages are locked as they are touched, so that large
// reserved but unused mappings stay unlocked. Without the rights for either
// the task simply runs unlocked or at normal priority.
// A thread left at normal priority would have its timed waits stretched by
// the default timer slack of 50 us; the least slack keeps its cycles as
// punctual as the timer allows.
void raisePriority() {
  static std::once_flag memoryLocked;
  std::call_once(memoryLocked, [] { mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT); });
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

timespec monotonicTime(std::int64_t ns) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return at;
}

// The loggers exist from the moment the library is loaded, so that a host
// sees them before the first task runs.
[[gnu::constructor]] void createLoggers() {
  taskLogger();
  watchdogLogger();
}

// The task of the calling thread, set when its thread begins. Initial-exec,
// so that reading it is one load.
[[gnu::tls_model("initial-exec")]] thread_local const TaskImpl* currentTask = nullptr;

}  // namespace

const TaskImpl* TaskImpl::runningHere() { return currentTask; }

Pt::System::Logger& taskLogger() {
  static Pt::System::Logger& logger = Pt::System::Logger::get("kivo.task.TaskImpl");
  return logger;
}

Pt::System::Logger& watchdogLogger() {
  static Pt::System::Logger& logger = Pt::System::Logger::get("kivo.task.Watchdog");
  return logger;
}

TaskImpl::TaskImpl(std::uint64_t period, bool flag) : period_(period), flag_(flag) {}

TaskImpl::~TaskImpl() { stop(); }

void TaskImpl::start(Task* owner) {
  if (thread_) throw std::logic_error("task is already started: stop it before starting it again");
  owner_ = owner;
  identity_.store(std::thread::id(), std::memory_order_release);
  killState_.requested.store(false, std::memory_order_relaxed);
  killState_.thread.store(0, std::memory_order_relaxed);
  killState_.end.store(KillState::kRunning, std::memory_order_relaxed);
  killState_.deferrals = 0;
  killed_ = false;
  running_.store(true, std::memory_order_release);
  auto thread = std::make_unique<Pt::System::AttachedThread>([this] { run(); });
  try {
    thread->start();
  } catch (...) {
    running_.store(false, std::memory_order_release);
    throw;
  }
  thread_ = std::move(thread);
}

void TaskImpl::stop() {
  if (!thread_) return;
  running_.store(false, std::memory_order_release);
  // A killed thread has ended (or ends at once): joining releases its stack.
  if (stuck_)
    thread_->detach();
  else
    thread_->join();
  thread_.reset();
  killed_ = false;
  stuck_ = false;
  identity_.store(std::thread::id(), std::memory_order_release);
}

void TaskImpl::kill() {
  // Whether or not the thread has recorded itself yet: a thread that has
  // not begun ends as soon as it does.
  if (thread_ && !killed_) {
    const KillResult result = killThread(thread_->nativeHandle(), killState_);
    killed_ = result != KillResult::kFinished;
    stuck_ = result == KillResult::kStuck;
    // Not through log(): its deferral belongs to the task's thread.
    if (stuck_ && taskLogger().enabled(kFailureLevel))
      taskLogger().log(kFailureLevel,
                       "killed task thread does not end (its thread-local clean-up blocks); it is left behind");
  }
  identity_.store(std::thread::id(), std::memory_order_release);
}

void TaskImpl::setWatchdog(Watchdog* watchdog) {
  Pt::System::MutexLock lock(watchdogLock_);
  watchdog_ = watchdog;
  watched_.store(watchdog != nullptr, std::memory_order_release);
}

void TaskImpl::clearWatchdog(const Watchdog* watchdog) {
  Pt::System::MutexLock lock(watchdogLock_);
  if (watchdog_ != watchdog) return;
  watchdog_ = nullptr;
  watched_.store(false, std::memory_order_release);
}

Watchdog* TaskImpl::watchdog() {
  Pt::System::MutexLock lock(watchdogLock_);
  return watchdog_;
}

void TaskImpl::run() {
  // A kill lands here, and the thread ends as one that returned.
  if (KIVO_KILL_LANDING(killState_)) {
    landedAfterKill(killState_);
    return;
  }
  makeKillable(killState_);
  currentTask = this;
  identity_.store(std::this_thread::get_id(), std::memory_order_release);
  raisePriority();
  if (period_ == 0) {
    if (!execute()) running_.store(false, std::memory_order_release);
  } else {
    runCycles();
  }
  finishKillable(killState_);
}

// The cycle timer is one-shot: armed when the cycle starts with the
// relative due time of the next cycle, it expires that long after the
// start. The thread sleeps until then on the monotonic clock itself, so a
// cycle costs one system call.
void TaskImpl::runCycles() {
  CycleSchedule schedule(period_);
  while (running_.load(std::memory_order_acquire)) {
    const std::int64_t start = monotonicNow();
    const itimerspec setting = timerSettingFor(schedule.begin(start));
    cycleDue_ = schedule.due();
    cycleStart_ = start;
    const std::int64_t expiry =
        start + static_cast<std::int64_t>(setting.it_value.tv_sec) * 1'000'000'000 + setting.it_value.tv_nsec;
    if (!execute()) {
      running_.store(false, std::memory_order_release);
      return;
    }
    signOfLife();
    const std::int64_t ended = monotonicNow();
    schedule.bodyEnded(ended);
    if (!waitForTimer(expiry, ended)) {
      schedule.waitFailed();
      log([this] { return cycleViolationText(period_); });
    }
  }
}

bool TaskImpl::execute() {
  try {
    owner_->onExecute();
    return true;
  } catch (const std::exception& e) {
    log([&e] { return std::string(e.what()); });
  } catch (...) {
    log([] { return std::string("unknown exception"); });
  }
  return false;
}

bool TaskImpl::waitForTimer(std::int64_t expiry, std::int64_t now) {
  const std::int64_t limit = now + std::int64_t{kWaitLimitMs} * 1'000'000;
  const timespec wake = monotonicTime(std::min(expiry, limit));
  for (;;) {
    const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    if (result == 0) return expiry <= limit;
    if (result != EINTR) return false;
  }
}

void TaskImpl::signOfLife() {
  if (!watched_.load(std::memory_order_acquire)) return;
  KillDeferral deferral(killState_);
  Pt::System::MutexLock lock(watchdogLock_);
  if (watchdog_ != nullptr) watchdog_->signOfLife(owner_);
}

template <class Build>
void TaskImpl::log(Build&& build) {
  if (!taskLogger().enabled(kFailureLevel)) return;
  KillDeferral deferral(killState_);
  taskLogger().log(kFailureLevel, build());
}

}  // namespace kivo::task
