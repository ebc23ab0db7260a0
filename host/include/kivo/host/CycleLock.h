#pragma once

#include <kivo/host/Api.h>

#include <Pt/System/Condition.h>
#include <Pt/System/Mutex.h>
#include <Pt/ThreadSafety.h>

#include <chrono>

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
  Pt::System::Mutex mutex_;
  Pt::System::Condition released_;
  bool held_ KIVO_GUARDED_BY(mutex_) = false;
};

}  // namespace kivo::host
