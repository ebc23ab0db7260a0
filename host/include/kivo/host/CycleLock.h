#pragma once

#include <kivo/host/Api.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kivo::host {

/// The lock a program's task holds for the whole of each cycle. A timed
/// lockable, so that a reader can give up on a cycle that does not end (a
/// program standing at a breakpoint). Any thread.
class KIVO_HOST_API CycleLock {
public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // guarded by mutex_
};

}  // namespace kivo::host
