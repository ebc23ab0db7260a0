#include "ThreadKill.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace kivo::task {

namespace {

// The state of the calling thread, when it is killable. Initial-exec, so that
// reading it in the signal handler never allocates.
[[gnu::tls_model("initial-exec")]] thread_local KillState* currentState = nullptr;

struct sigaction previousAction;  // the handler found before ours, called for signals not ours

constexpr std::chrono::microseconds kPollInterval{50};
constexpr int kResendEvery = 20;

int killSignal() { return SIGRTMIN + 5; }

[[noreturn]] void leaveWork(KillState& state) {
  state.end.store(KillState::kKilled, std::memory_order_seq_cst);
  siglongjmp(state.landing, 1);
}

void passOn(int signal, siginfo_t* info, void* context) {
  if (previousAction.sa_flags & SA_SIGINFO) {
    if (previousAction.sa_sigaction != nullptr) previousAction.sa_sigaction(signal, info, context);
  } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
  }
}

void onKillSignal(int signal, siginfo_t* info, void* context) {
  KillState* state = currentState;
  if (state == nullptr || !state->requested.load(std::memory_order_acquire)) {
    passOn(signal, info, context);
    return;
  }
  if (state->end.load(std::memory_order_seq_cst) != KillState::kRunning) return;  // a repeat, landed already
  if (state->deferrals > 0) return;  // the deferral ends the work
  leaveWork(*state);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_sigaction = onKillSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Read the previous handler before ours can run and pass signals on.
    sigaction(killSignal(), nullptr, &previousAction);
    sigaction(killSignal(), &action, nullptr);
  });
}

}  // namespace

void makeKillable(KillState& state) {
  // The id first: once the handler can see the state it may end the thread
  // at once, and the killer waits for the end of the thread with that id.
  state.thread.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_seq_cst);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  currentState = &state;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, killSignal());
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // A kill that came before the thread could take it.
  if (state.requested.load(std::memory_order_acquire)) leaveWork(state);
}

void landedAfterKill(KillState& state) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, killSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (currentState == &state) currentState = nullptr;
}

void finishKillable(KillState& state) {
  // Deferred for good: a kill from here on lets the thread end normally.
  state.deferrals = state.deferrals + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  state.end.store(KillState::kFinished, std::memory_order_seq_cst);
}

KillResult killThread(pthread_t thread, KillState& state, int exitWaitMs) {
  installHandler();
  state.requested.store(true, std::memory_order_seq_cst);
  const auto ended = [&state] {
    return state.end.load(std::memory_order_seq_cst) == KillState::kKilled ? KillResult::kKilled
                                                                            : KillResult::kFinished;
  };
  // A thread that is gone already ended by itself, or saw the request as it
  // began and ended killed.
  if (pthread_kill(thread, killSignal()) != 0) return ended();
  pid_t id = 0;
  while ((id = state.thread.load(std::memory_order_seq_cst)) == 0) std::this_thread::sleep_for(kPollInterval);
  std::chrono::steady_clock::time_point workEnded{};
  for (int polls = 1;; ++polls) {
    const int end = state.end.load(std::memory_order_seq_cst);
    if (end == KillState::kFinished) return KillResult::kFinished;
    if (end == KillState::kKilled) {
      if (syscall(SYS_tgkill, getpid(), id, 0) != 0) return KillResult::kKilled;
      const auto now = std::chrono::steady_clock::now();
      if (workEnded == std::chrono::steady_clock::time_point{}) workEnded = now;
      if (now - workEnded > std::chrono::milliseconds(exitWaitMs)) return KillResult::kStuck;
    } else if (polls % kResendEvery == 0) {
      // A runtime that interposes on signals (a sanitizer, a debugger) may
      // hold one back or lose it; one more does no harm.
      pthread_kill(thread, killSignal());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

KillDeferral::KillDeferral(KillState& state) : state_(state) {
  state_.deferrals = state_.deferrals + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

KillDeferral::~KillDeferral() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  state_.deferrals = state_.deferrals - 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (state_.deferrals == 0 && state_.requested.load(std::memory_order_acquire)) leaveWork(state_);
}

}  // namespace kivo::task
