#pragma once

#include <atomic>
#include <csignal>

#include <pthread.h>
#include <sys/types.h>

namespace kivo::task {

/// What lets one thread end another at once.
///
/// Linux has no safe way to end a thread from outside; this one is as sound
/// as it gets: the killer sets `requested` and sends the thread a real-time
/// signal whose handler makes the exit system call for that thread alone.
/// Nothing else runs on the thread: no destructor, no unwinding, no
/// thread-local clean-up. While the thread is inside a KillDeferral (the
/// kit's own locks and logging), the exit waits until the deferral ends; once
/// the thread's own work is done (finishKillable) it is no longer killed but
/// left to end normally.
///
/// A killed thread must be detached, never joined: joining would hand its
/// stack and thread-specific data, never cleaned up, to the next thread.
struct KillState {
  enum End : int { kRunning = 0, kKilled = 1, kFinished = 2 };

  std::atomic<bool> requested{false};
  std::atomic<pid_t> thread{0};  // kernel id of the killable thread, 0 before it began
  std::atomic<int> end{kRunning};
  volatile std::sig_atomic_t deferrals = 0;  // written by the owning thread only
};

/// On the thread to be made killable, at its begin: binds state to the
/// calling thread and unblocks the kill signal for it.
void makeKillable(KillState& state);

/// On the killable thread when its work is done: it ends normally from here.
void finishKillable(KillState& state);

/// Ends the thread at once (or when it leaves its deferral) and waits until
/// it is gone. True when the kill ended it, false when it had finished its
/// work already (then it is joined as usual). The thread must not have been
/// joined.
bool killThread(pthread_t thread, KillState& state);

/// Holds back a kill of the calling thread for a scope.
class KillDeferral {
public:
  explicit KillDeferral(KillState& state);
  KillDeferral(const KillDeferral&) = delete;
  KillDeferral& operator=(const KillDeferral&) = delete;
  ~KillDeferral();

private:
  KillState& state_;
};

}  // namespace kivo::task
