#pragma once

#include <Pt/Api.h>
#include <Pt/ThreadSafety.h>

#include <mutex>

namespace Pt::System {

/// A mutual-exclusion lock that the thread holding it may lock again; it is
/// free once every lock() has had its unlock(). A capability of the
/// thread-safety analysis like Mutex; the analysis checks each function on
/// its own, so a function called with the lock held may take it again.
class KIVO_CAPABILITY("mutex") KIVO_PT_API RecursiveMutex {
public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() KIVO_ACQUIRE() { m_.lock(); }
  bool tryLock() KIVO_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() KIVO_RELEASE() { m_.unlock(); }

private:
  std::recursive_mutex m_;
};

/// Holds a RecursiveMutex for a scope.
class KIVO_SCOPED_CAPABILITY KIVO_PT_API RecursiveMutexLock {
public:
  explicit RecursiveMutexLock(RecursiveMutex& m) KIVO_ACQUIRE(m) : m_(m) { m_.lock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;
  ~RecursiveMutexLock() KIVO_RELEASE() { m_.unlock(); }

private:
  RecursiveMutex& m_;
};

}  // namespace Pt::System
