#include <kivo/task/Task.h>

#include "TaskImpl.h"

#include <kivo/task/Watchdog.h>

namespace kivo::task {

Task::Task(std::uint64_t period, bool flag, int /*number*/) : impl_(new TaskImpl(period, flag)) {}

Task::~Task() {
  impl_->stop();
  if (Watchdog* watchdog = impl_->watchdog()) watchdog->unregisterTask(this);
  delete impl_;
}

void Task::start() { impl_->start(this); }

void Task::stop() { impl_->stop(); }

void Task::kill() { impl_->kill(); }

std::uint64_t Task::resolution() const { return impl_->period(); }

std::int64_t Task::cycleDue() const { return impl_->cycleDue(); }

std::int64_t Task::cycleStart() const { return impl_->cycleStart(); }

void Task::setName(const std::string& name) { impl_->setName(name); }

const std::string& Task::name() const { return impl_->name(); }

bool Task::isSelfTask() const { return impl_->isSelfTask(); }

void Task::setHightsPriority() {}

void Task::setWatchdog(Watchdog* watchdog) { impl_->setWatchdog(watchdog); }

void Task::onCycleViolation() {}

}  // namespace kivo::task
