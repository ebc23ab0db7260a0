#pragma once

#include <Pt/Api.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace Pt::System {

/// A thread that runs a bound callable once start() is called. The owner
/// calls join() or detach(); a Thread destroyed while still joinable detaches.
/// start, join and detach are for the owning thread only.
class KIVO_PT_API Thread {
public:
  Thread() = default;
  explicit Thread(std::function<void()> run) : run_(std::move(run)) {}
  template <class T>
  Thread(T& obj, void (T::*method)()) : run_([&obj, method] { (obj.*method)(); }) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  /// Replaces the callable; only before start().
  void init(std::function<void()> run) { run_ = std::move(run); }
  /// Starts the thread; throws std::system_error if it cannot be created,
  /// std::logic_error if it already runs or has no callable.
  void start();
  /// Waits until the callable returned; nothing if never started.
  void join();
  void detach();
  bool joinable() const { return thread_.joinable(); }

  std::thread::id id() const { return thread_.get_id(); }
  std::thread::native_handle_type nativeHandle() { return thread_.native_handle(); }

  /// Pauses the calling thread for ms milliseconds.
  static void sleep(std::int64_t ms);
  static void yield() { std::this_thread::yield(); }

private:
  std::function<void()> run_;
  std::thread thread_;
};

/// A thread that joins when destroyed.
class KIVO_PT_API AttachedThread : public Thread {
public:
  using Thread::Thread;
  ~AttachedThread() override;
};

}  // namespace Pt::System
