#pragma once

#include <Pt/Api.h>
#include <Pt/ThreadSafety.h>

#include <mutex>

namespace Pt::System {

/// A non-recursive mutual-exclusion lock. Any thread may lock; only the
/// thread holding it may unlock. It is a capability of the thread-safety
/// analysis: data it guards is marked KIVO_GUARDED_BY(theMutex).
class KIVO_CAPABILITY("mutex") KIVO_PT_API Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KIVO_ACQUIRE() { m_.lock(); }
  bool tryLock() KIVO_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() KIVO_RELEASE() { m_.unlock(); }
  /// Unlocks; for destructors and clean-up paths that must not throw.
  void unlockNoThrow() noexcept KIVO_RELEASE() { m_.unlock(); }

  std::mutex& native() { return m_; }

private:
  std::mutex m_;
};

/// Tag for a MutexLock that starts unlocked.
struct DeferLock {
  explicit DeferLock() = default;
};
inline constexpr DeferLock kDeferLock{};

/// Holds a Mutex for a scope; unlocks on every path out of it. Its own
/// members are not checked (the analysis does not follow the locked_ flag);
/// their annotations tell callers what they do.
class KIVO_SCOPED_CAPABILITY KIVO_PT_API MutexLock {
public:
  /// Locks m.
  explicit MutexLock(Mutex& m) KIVO_ACQUIRE(m) KIVO_NO_THREAD_SAFETY_ANALYSIS : m_(m), locked_(false) { lock(); }
  /// Takes m unlocked; lock() locks it.
  MutexLock(Mutex& m, DeferLock) KIVO_EXCLUDES(m) : m_(m), locked_(false) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() KIVO_RELEASE() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) m_.unlockNoThrow();
  }

  void lock() KIVO_ACQUIRE() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (!locked_) {
      m_.lock();
      locked_ = true;
    }
  }
  void unlock() KIVO_RELEASE() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) {
      locked_ = false;
      m_.unlock();
    }
  }
  bool isLocked() const { return locked_; }
  Mutex& mutex() KIVO_RETURN_CAPABILITY(m_) { return m_; }

private:
  friend class Condition;
  Mutex& m_;
  bool locked_;
};

}  // namespace Pt::System
