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
/// signal whose handler makes the exit system call for that thread alone. The
/// kernel then ends the thread and wakes its joiner, so the thread can still
/// be joined; nothing else runs on the thread: no destructor, no unwinding,
/// no thread-local clean-up. While the thread is inside a KillDeferral (the
/// kit's own locks and logging), the exit waits until the deferral ends.
struct KillState {
  std::atomic<bool> requested{false};
  std::atomic<pid_t> thread{0};  // kernel id of the killable thread, 0 before it began
  volatile std::sig_atomic_t deferrals = 0;  // written by the owning thread only
};

/// On the thread to be made killable, at its begin: binds state to the
/// calling thread and unblocks the kill signal for it.
void makeKillable(KillState& state);

/// Ends the thread at once (or when it leaves its deferral) and waits until
/// it is gone. The thread must not have been joined.
void killThread(pthread_t thread, KillState& state);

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
