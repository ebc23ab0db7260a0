#include "ImageAccess.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>

#include <pthread.h>
#include <sched.h>

namespace kivo::host::modbus {

ImageAccess::ImageAccess(Controller& controller, std::chrono::milliseconds cycleWait)
    : controller_(controller), cycleWait_(cycleWait), needed_(controller.programs().size(), false) {}

ImageAccess::~ImageAccess() { unlock(); }

void ImageAccess::need(const MapEntry& entry) {
  if (vm::VirtualMachine::isBaseStack(entry.section) && entry.section < needed_.size())
    needed_[entry.section] = true;
  else
    std::fill(needed_.begin(), needed_.end(), true);
}

bool ImageAccess::lock() {
  // While it holds a cycle lock this thread must not be preempted by the
  // ordinary threads of the machine, or the program's task (which runs at
  // the highest real-time priority) would wait for it: it runs just below
  // the task for the copies. Where real-time priorities are not allowed it
  // stays as it is.
  if (std::find(needed_.begin(), needed_.end(), true) != needed_.end()) {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_FIFO) {
      sched_param raised{};
      raised.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
      if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0) {
        raised_ = true;
        policy_ = policy;
        priority_ = param.sched_priority;
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + cycleWait_;
  for (std::size_t i = 0; i < needed_.size(); ++i) {
    if (!needed_[i]) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!controller_.programs()[i]->cycleLock().try_lock_for(std::max(left, std::chrono::milliseconds(0)))) {
      unlock();
      return false;
    }
    held_.push_back(i);
  }
  return true;
}

void ImageAccess::unlock() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) controller_.programs()[*it]->cycleLock().unlock();
  held_.clear();
  if (raised_) {
    sched_param param{};
    param.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &param);
    raised_ = false;
  }
  std::fill(needed_.begin(), needed_.end(), false);
}

bool ImageAccess::read(const MapEntry& entry, unsigned char* bytes) const {
  return controller_.symbols().read(*entry.symbol, bytes, 8, true, 0) == entry.size;
}

bool ImageAccess::write(const MapEntry& entry, const unsigned char* bytes) const {
  return controller_.symbols().write(*entry.symbol, bytes, entry.size, true, 0) == entry.size;
}

}  // namespace kivo::host::modbus
