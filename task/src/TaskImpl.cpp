#include "TaskImpl.h"

#include "CycleSchedule.h"

#include <kivo/task/Task.h>
#include <kivo/task/Watchdog.h>

#include <Pt/System/Logger.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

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
void raisePriority() {
  static std::once_flag memoryLocked;
  std::call_once(memoryLocked, [] { mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT); });
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The loggers exist from the moment the library is loaded, so that a host
// sees them before the first task runs.
[[gnu::constructor]] void createLoggers() {
  taskLogger();
  watchdogLogger();
}

}  // namespace

Pt::System::Logger& taskLogger() {
  static Pt::System::Logger& logger = Pt::System::Logger::get("kivo.task.TaskImpl");
  return logger;
}

Pt::System::Logger& watchdogLogger() {
  static Pt::System::Logger& logger = Pt::System::Logger::get("kivo.task.Watchdog");
  return logger;
}

TaskImpl::TaskImpl(std::uint64_t period, bool flag)
    : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)), period_(period), flag_(flag) {
  if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the cycle timer");
}

TaskImpl::~TaskImpl() {
  stop();
  close(timer_);
}

void TaskImpl::start(Task* owner) {
  if (thread_) throw std::logic_error("task is already started: stop it before starting it again");
  owner_ = owner;
  identity_.store(std::thread::id(), std::memory_order_release);
  killState_.requested.store(false, std::memory_order_relaxed);
  killState_.thread.store(0, std::memory_order_relaxed);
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
  if (running_.exchange(false, std::memory_order_acq_rel)) thread_->join();
  thread_.reset();
  identity_.store(std::thread::id(), std::memory_order_release);
}

void TaskImpl::kill() {
  // Whether or not the thread has recorded itself yet: a thread that has
  // not begun ends as soon as it does.
  if (thread_) killThread(thread_->nativeHandle(), killState_);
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
  makeKillable(killState_);
  identity_.store(std::this_thread::get_id(), std::memory_order_release);
  raisePriority();
  if (period_ == 0) {
    if (!execute()) running_.store(false, std::memory_order_release);
    return;
  }
  runCycles();
}

void TaskImpl::runCycles() {
  CycleSchedule schedule(period_);
  while (running_.load(std::memory_order_acquire)) {
    const itimerspec setting = timerSettingFor(schedule.begin(monotonicNow()));
    timerfd_settime(timer_, 0, &setting, nullptr);
    if (!execute()) {
      running_.store(false, std::memory_order_release);
      return;
    }
    signOfLife();
    schedule.bodyEnded(monotonicNow());
    if (!waitForTimer()) {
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

bool TaskImpl::waitForTimer() {
  const std::int64_t deadline = monotonicNow() + std::int64_t{kWaitLimitMs} * 1'000'000;
  for (;;) {
    const std::int64_t left = deadline - monotonicNow();
    pollfd timer{timer_, POLLIN, 0};
    const int ready = poll(&timer, 1, left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
    if (ready > 0) {
      std::uint64_t expirations = 0;
      return read(timer_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
    }
    if (ready == 0 || errno != EINTR) return false;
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
