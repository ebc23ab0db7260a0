#pragma once

#include <atomic>
#include <csignal>

#include <pthread.h>
#include <setjmp.h>
#include <sys/types.h>

namespace kivo::task {

/// What lets one thread end another at once.
///
/// Linux has no safe way to end a thread from outside; this one is as sound
/// as it gets: the killer sets `requested` and sends the thread a real-time
/// signal whose handler jumps straight back to the landing the thread set
/// at its begin (KIVO_KILL_LANDING), out of whatever it was doing. Nothing
/// of the interrupted work runs again: no destructor of it, no unwinding,
/// and locks it held stay held. From the landing the thread returns from
/// its entry as any thread does, so the C library and a sanitizer release
/// its stack and thread data and the thread is joined as usual; a task can
/// be killed and started again any number of times. While the thread is
/// inside a KillDeferral (the kit's own locks and logging), the kill waits
/// until the deferral ends; once the thread's own work is done
/// (finishKillable) it is no longer killed but left to end normally.
struct KillState {
  enum End : int { kRunning = 0, kKilled = 1, kFinished = 2 };

  std::atomic<bool> requested{false};
  std::atomic<pid_t> thread{0};  // kernel id of the killable thread, 0 before it began
  std::atomic<int> end{kRunning};
  volatile std::sig_atomic_t deferrals = 0;  // written by the owning thread only
  sigjmp_buf landing;                         // set by KIVO_KILL_LANDING on the killable thread
};

/// At the top of the killable thread's entry, before makeKillable: true
/// when the thread got here again because it was killed; it must then call
/// landedAfterKill and return. A macro because the landing must be set in
/// the frame that stays while the thread runs. The signal mask is left as
/// the jump finds it (savemask 0): inside the handler, the kill signal is
/// blocked.
#define KIVO_KILL_LANDING(state) (sigsetjmp((state).landing, 0) != 0)

/// On the killed thread at its landing: no kill reaches it any more.
void landedAfterKill(KillState& state);

/// On the thread to be made killable, at its begin: binds state to the
/// calling thread and unblocks the kill signal for it.
void makeKillable(KillState& state);

/// On the killable thread when its work is done: it ends normally from here.
void finishKillable(KillState& state);

/// What became of a kill.
enum class KillResult {
  kKilled,    ///< the work was cut short and the thread has ended: join it
  kFinished,  ///< the thread had finished its work already: join it
  kStuck,     ///< the work was cut short, but the thread did not end within
              ///< the wait (its thread-local clean-up blocks): detach it
};

/// Ends the thread's work at once (or when it leaves its deferral) and
/// waits, at most exitWaitMs after the work ended, until the thread is gone.
/// The thread must not have been joined.
KillResult killThread(pthread_t thread, KillState& state, int exitWaitMs = 2000);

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
