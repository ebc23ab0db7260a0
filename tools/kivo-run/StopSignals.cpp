#include "StopSignals.h"

#include <cerrno>
#include <csignal>

#include <pthread.h>

namespace kivo::run {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopSignals::block() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  block();  // the watcher inherits the mask from here
  thread_ = std::thread([this] { run(); });
}

StopSignals::~StopSignals() {
  quit_.store(true, std::memory_order_release);
  // Wakes the watcher's sigwait; the signal is blocked, so it stays with
  // that thread.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignals::run() {
  const sigset_t set = stopSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (quit_.load(std::memory_order_acquire)) return;
    onSignal_(signal);
  }
}

}  // namespace kivo::run
