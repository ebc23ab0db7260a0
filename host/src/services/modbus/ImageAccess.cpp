#include "ImageAccess.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>

namespace kivo::host::modbus {

ImageAccess::ImageAccess(Controller& controller, std::chrono::milliseconds cycleWait)
    : controller_(controller), cycleWait_(cycleWait), needed_(controller.programs().size(), false) {}

ImageAccess::~ImageAccess() { unlock(); }

void ImageAccess::need(const MapEntry& entry) {
  // The programs may have changed with the application since the last lock.
  if (held_.empty() && needed_.size() != controller_.programs().size())
    needed_.assign(controller_.programs().size(), false);
  if (vm::VirtualMachine::isBaseStack(entry.section) && entry.section < needed_.size())
    needed_[entry.section] = true;
  else
    std::fill(needed_.begin(), needed_.end(), true);
}

bool ImageAccess::lock() {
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
  std::fill(needed_.begin(), needed_.end(), false);
}

bool ImageAccess::read(const MapEntry& entry, unsigned char* bytes) const {
  return controller_.symbols().read(*entry.symbol, bytes, 8, true, 0) == entry.size;
}

bool ImageAccess::write(const MapEntry& entry, const unsigned char* bytes) const {
  return controller_.symbols().write(*entry.symbol, bytes, entry.size, true, 0) == entry.size;
}

}  // namespace kivo::host::modbus
