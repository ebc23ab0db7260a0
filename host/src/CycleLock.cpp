#include <kivo/host/CycleLock.h>

namespace kivo::host {

void CycleLock::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool CycleLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool CycleLock::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!released_.wait_for(guard, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void CycleLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

}  // namespace kivo::host
