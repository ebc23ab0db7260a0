#include "LoopDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

namespace Pt::System {

LoopDescriptor::~LoopDescriptor() {
  // The owner normally released us already; this covers a half-built one.
  if (loop_) loop_->removeClient(this);
  releaseDescriptor();
  if (fd_ >= 0) ::close(fd_);
}

void LoopDescriptor::adopt(int fd) {
  dropped();
  replaceHandle(fd);
}

void LoopDescriptor::replaceHandle(int fd) {
  releaseDescriptor();
  {
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  if (loop_ && fd_ >= 0) makeDescriptor();
  handleReplaced();
}

void LoopDescriptor::shutdownHandle() {
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void LoopDescriptor::attach(MainLoopImpl& loop) {
  if (loop_ == &loop) return;
  detachLoop();
  loop_ = &loop;
  loop.addClient(this);
  if (fd_ >= 0) makeDescriptor();
}

void LoopDescriptor::detachLoop() {
  if (!loop_) return;
  dropped();
  releaseDescriptor();
  loop_->removeClient(this);
  loop_ = nullptr;
}

void LoopDescriptor::loopDestroyed() {
  dropped();
  releaseDescriptor();
  loop_ = nullptr;
}

void LoopDescriptor::release() {
  closeHandle();
  detachLoop();
}

void LoopDescriptor::arm(Direction direction) {
  Wait& wait = waits_[direction];
  if (wait.armed || !descriptor_) return;
  wait.armed = true;
  const unsigned token = ++wait.token;
  descriptor_->async_wait(
      direction == kIn ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
      [weak = weak_from_this(), direction, token](const asio::error_code&) {
        // A failed wait is handled like readiness: the next system call on
        // the handle reports the failure itself.
        if (auto self = weak.lock()) self->waitDone(direction, token);
      });
}

void LoopDescriptor::waitDone(Direction direction, unsigned token) {
  Wait& wait = waits_[direction];
  if (!wait.armed || wait.token != token) return;
  wait.armed = false;
  ready(direction);
}

void LoopDescriptor::disarmAll() {
  if (!waits_[kIn].armed && !waits_[kOut].armed) return;
  for (Wait& wait : waits_) {
    wait.armed = false;
    ++wait.token;
  }
  if (descriptor_) descriptor_->cancel();
}

void LoopDescriptor::makeDescriptor() {
  if (fd_ < 0) return;
  descriptor_.emplace(loop_->io());
  descriptor_->assign(fd_);
}

void LoopDescriptor::releaseDescriptor() {
  for (Wait& wait : waits_) {
    wait.armed = false;
    ++wait.token;
  }
  if (descriptor_) {
    descriptor_->release();
    descriptor_.reset();
  }
}

}  // namespace Pt::System
