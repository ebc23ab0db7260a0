#include <kivo/task/Watchdog.h>

#include "TaskImpl.h"

#include <stdexcept>
#include <vector>

namespace kivo::task {

namespace {
constexpr std::uint64_t kCheckPeriod = 1'100'000;
// What one run of the check counts as, whatever the check period.
constexpr std::uint64_t kCheckStep = 1'000'000;
}  // namespace

Watchdog::Watchdog() : Task(kCheckPeriod, false, -1) {
  watchdogLogger();
  setName("Watchdog");
}

Watchdog::~Watchdog() {
  // The check thread uses the table: it ends before the table goes.
  Task::stop();
  std::vector<Task*> watched;
  {
    Pt::System::MutexLock lock(lock_);
    for (auto& [task, entry] : table_) watched.push_back(task);
    table_.clear();
  }
  for (Task* task : watched) task->impl_->clearWatchdog(this);
}

void Watchdog::start() { Task::start(); }

void Watchdog::stop() { Task::stop(); }

void Watchdog::registerTask(Task* task) {
  if (task == nullptr) throw std::invalid_argument("Watchdog::registerTask: no task given");
  Watchdog* previous = task->impl_->watchdog();
  if (previous != nullptr && previous != this) previous->unregisterTask(task);
  {
    Pt::System::MutexLock lock(lock_);
    table_[task] = std::make_unique<WatchEntry>(WatchEntry{task, true, 0});
  }
  // Set outside the table's lock: a task thread signing life holds its own
  // lock first and this one second.
  task->impl_->setWatchdog(this);
}

void Watchdog::unregisterTask(Task* task) {
  bool found = false;
  {
    Pt::System::MutexLock lock(lock_);
    found = table_.erase(task) > 0;
  }
  if (found) task->impl_->clearWatchdog(this);
}

void Watchdog::signOfLife(Task* task) {
  Pt::System::MutexLock lock(lock_);
  auto it = table_.find(task);
  if (it != table_.end()) it->second->alive = true;
}

void Watchdog::onExecute() {
  Pt::System::MutexLock lock(lock_);
  for (auto& [task, entry] : table_) {
    entry->elapsed += kCheckStep;
    if (entry->elapsed != task->resolution()) continue;
    if (!entry->alive) task->onCycleViolation();
    entry->alive = false;
    entry->elapsed = 0;
  }
}

}  // namespace kivo::task
