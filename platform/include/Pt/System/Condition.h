#pragma once

#include <Pt/Api.h>
#include <Pt/System/Mutex.h>

#include <condition_variable>
#include <cstdint>

namespace Pt::System {

/// A condition variable over Pt::System::Mutex. The waiting thread holds the
/// mutex; the wait releases it while blocked and holds it again on return.
/// Wake-ups may be spurious: wait in a loop over the guarded state.
class KIVO_PT_API Condition {
public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void wait(Mutex& m) KIVO_REQUIRES(m);
  /// Waits at most ms milliseconds; false on time-out.
  bool wait(Mutex& m, std::int64_t ms) KIVO_REQUIRES(m);
  // The analysis cannot tie a guard to its mutex here; the guard must be
  // locked, as for the Mutex forms.
  void wait(MutexLock& lock) KIVO_NO_THREAD_SAFETY_ANALYSIS { wait(lock.mutex()); }
  bool wait(MutexLock& lock, std::int64_t ms) KIVO_NO_THREAD_SAFETY_ANALYSIS { return wait(lock.mutex(), ms); }

  /// Wakes one waiting thread.
  void signal() { cv_.notify_one(); }
  /// Wakes every waiting thread.
  void broadcast() { cv_.notify_all(); }

private:
  std::condition_variable cv_;
};

}  // namespace Pt::System
