#pragma once

#include "MainLoopImpl.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace Pt::System {

/// An owned file descriptor that can join a loop and wait there for
/// readiness. Handlers hold only a weak reference, so the owner may go
/// while they are queued; a wait is matched to its arming by a token, so
/// one made stale by a cancel or a new handle is ignored.
///
/// The owning thread does everything except shutdownHandle(), which may
/// come from any thread: the handle is changed and closed under fdMutex_.
class LoopDescriptor : public LoopClient, public std::enable_shared_from_this<LoopDescriptor> {
public:
  enum Direction { kIn = 0, kOut = 1 };

  LoopDescriptor() = default;
  LoopDescriptor(const LoopDescriptor&) = delete;
  LoopDescriptor& operator=(const LoopDescriptor&) = delete;
  virtual ~LoopDescriptor();

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  /// Drops pending work and takes ownership of fd (non-blocking, or -1),
  /// closing any previous handle.
  void adopt(int fd);
  void closeHandle() { adopt(-1); }
  /// shutdown(2) both directions; any thread.
  void shutdownHandle();

  void attach(MainLoopImpl& loop);
  void detachLoop();
  MainLoopImpl* loop() const { return loop_; }
  void loopDestroyed() override;

  /// The owner is going: close and leave the loop.
  void release();

protected:
  /// Swaps the handle without dropping pending work (a connect moving on
  /// to the next address).
  void replaceHandle(int fd);
  /// The handle was replaced or closed.
  virtual void handleReplaced() {}

  /// Waits once for readiness in the direction; nothing if already waiting.
  void arm(Direction direction);
  bool isArmed(Direction direction) const { return waits_[direction].armed; }
  /// Cancels every wait; their handlers will be ignored.
  void disarmAll();

  /// Readiness (or a failed wait) in the direction, on the loop's thread.
  virtual void ready(Direction direction) = 0;
  /// Pending operations are void: the handle or the loop goes away.
  virtual void dropped() = 0;

  /// Runs f(Derived&) on the loop's thread, unless this is gone by then.
  template <class Derived, class F>
  void postCall(F f) {
    asio::post(loop_->io(), [weak = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = weak.lock()) f(static_cast<Derived&>(*self));
    });
  }

private:
  struct Wait {
    bool armed = false;
    unsigned token = 0;
  };

  void makeDescriptor();
  void releaseDescriptor();
  void waitDone(Direction direction, unsigned token);

  mutable std::mutex fdMutex_;
  int fd_ = -1;  // written under fdMutex_ by the owning thread
  MainLoopImpl* loop_ = nullptr;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  Wait waits_[2];
};

}  // namespace Pt::System
