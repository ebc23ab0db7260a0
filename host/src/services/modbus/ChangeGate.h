#pragma once

#include <condition_variable>
#include <mutex>

namespace kivo::host::modbus {

/// Holds the threads that reach into the application while it is being
/// replaced: each request or poll round passes between enter() and
/// leave(); close() waits for those inside to leave and keeps new ones
/// waiting at enter() until open(). A closed gate is passed by none, so a
/// stream of requests cannot keep a change waiting. Any thread.
class ChangeGate {
public:
  void enter() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !closed_; });
    ++inside_;
  }
  void leave() {
    std::lock_guard guard(mutex_);
    if (--inside_ == 0) changed_.notify_all();
  }
  void close() {
    std::unique_lock guard(mutex_);
    closed_ = true;
    changed_.wait(guard, [this] { return inside_ == 0; });
  }
  void open() {
    {
      std::lock_guard guard(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }

  /// enter() and leave() for a scope.
  class Pass {
  public:
    explicit Pass(ChangeGate& gate) : gate_(gate) { gate_.enter(); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

  private:
    ChangeGate& gate_;
  };

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int inside_ = 0;
};

}  // namespace kivo::host::modbus
