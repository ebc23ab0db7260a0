#include <kivo/host/CycleLock.h>

#include <algorithm>

namespace kivo::host {

void CycleLock::lock() {
  Pt::System::MutexLock guard(mutex_);
  while (held_) released_.wait(mutex_);
  held_ = true;
}

bool CycleLock::try_lock() {
  Pt::System::MutexLock guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool CycleLock::try_lock_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Pt::System::MutexLock guard(mutex_);
  while (held_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    released_.wait(mutex_, left.count());
  }
  held_ = true;
  return true;
}

void CycleLock::unlock() {
  {
    Pt::System::MutexLock guard(mutex_);
    held_ = false;
  }
  released_.signal();
}

}  // namespace kivo::host
