#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kivo::run {

/// Turns SIGINT and SIGTERM into a call on a thread of its own, so that no
/// handler runs in the middle of a program cycle. block() must run on the
/// main thread before any other thread exists, so that every thread
/// inherits the blocked mask and only this one takes the signals.
class StopSignals {
public:
  static void block();

  /// onSignal gets the signal number, on the watcher thread, for every
  /// SIGINT or SIGTERM until the watcher is destroyed.
  explicit StopSignals(std::function<void(int)> onSignal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

private:
  void run();

  std::function<void(int)> onSignal_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace kivo::run
