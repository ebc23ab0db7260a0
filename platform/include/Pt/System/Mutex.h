#pragma once

#include <Pt/Api.h>

#include <mutex>

namespace Pt::System {

/// A non-recursive mutual-exclusion lock. Any thread may lock; only the
/// thread holding it may unlock.
class KIVO_PT_API Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { m_.lock(); }
  bool tryLock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  /// Unlocks; for destructors and clean-up paths that must not throw.
  void unlockNoThrow() noexcept { m_.unlock(); }

  std::mutex& native() { return m_; }

private:
  std::mutex m_;
};

/// Holds a Mutex for a scope; unlocks on every path out of it.
class KIVO_PT_API MutexLock {
public:
  explicit MutexLock(Mutex& m, bool doLock = true) : m_(m), locked_(false) {
    if (doLock) lock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() {
    if (locked_) m_.unlockNoThrow();
  }

  void lock() {
    if (!locked_) {
      m_.lock();
      locked_ = true;
    }
  }
  void unlock() {
    if (locked_) {
      locked_ = false;
      m_.unlock();
    }
  }
  bool isLocked() const { return locked_; }
  Mutex& mutex() { return m_; }

private:
  friend class Condition;
  Mutex& m_;
  bool locked_;
};

}  // namespace Pt::System
