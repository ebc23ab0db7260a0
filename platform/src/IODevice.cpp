#include <Pt/System/IODevice.h>

#include <Pt/System/IOTimeout.h>
#include <Pt/System/MainLoop.h>

#include "IODeviceImpl.h"
#include "Posix.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace Pt::System {

void IODeviceImpl::ownerGone() {
  release();
  owner_ = nullptr;
}

ssize_t IODeviceImpl::readSome(char* buf, std::size_t n) { return ::read(fd(), buf, n); }
ssize_t IODeviceImpl::writeSome(const char* buf, std::size_t n) { return ::write(fd(), buf, n); }

void IODeviceImpl::dropped() {
  for (Op* op : {&read_, &write_}) {
    op->active = false;
    op->done = false;
    ++op->gen;
  }
}

void IODeviceImpl::cancel() {
  dropped();
  disarmAll();
}

void IODeviceImpl::start(Op& op, char* buf, std::size_t n, const char* what) {
  if (!loop()) throw std::logic_error(std::string(what) + ": device is not active on an event loop");
  if (op.active) throw std::logic_error(std::string(what) + ": already pending");
  if (n == 0) throw std::invalid_argument(std::string(what) + ": nothing to transfer");
  if (!isOpen()) throw IOError(std::string(what) + ": device is not open");
  op.active = true;
  op.done = false;
  op.buf = buf;
  op.size = n;
  op.result = 0;
  op.error = 0;
}

void IODeviceImpl::beginRead(char* buf, std::size_t n) {
  start(read_, buf, n, "beginRead");
  arm(kIn);
}

void IODeviceImpl::beginWrite(const char* buf, std::size_t n) {
  start(write_, const_cast<char*>(buf), n, "beginWrite");
  // Writing at once saves a trip through the loop; the socket buffer
  // nearly always has room.
  const ssize_t k = writeSome(buf, n);
  if (k < 0 && posix::wouldBlock(errno)) {
    arm(kOut);
    return;
  }
  write_.done = true;
  if (k < 0)
    write_.error = errno;
  else
    write_.result = static_cast<std::size_t>(k);
  postSignal(kOut);
}

void IODeviceImpl::ready(Direction direction) {
  Op& op = direction == kIn ? read_ : write_;
  if (!op.active || op.done) return;
  const ssize_t k = direction == kIn ? readSome(op.buf, op.size) : writeSome(op.buf, op.size);
  if (k < 0 && posix::wouldBlock(errno)) {
    arm(direction);
    return;
  }
  op.done = true;
  if (k < 0) {
    op.error = errno;
  } else {
    op.result = static_cast<std::size_t>(k);
    if (direction == kIn && k == 0) eof = true;
  }
  signal(direction);
}

void IODeviceImpl::postSignal(Direction direction) {
  const unsigned gen = (direction == kIn ? read_ : write_).gen;
  postCall<IODeviceImpl>([direction, gen](IODeviceImpl& self) {
    const Op& op = direction == kIn ? self.read_ : self.write_;
    if (op.gen == gen && op.active && op.done) self.signal(direction);
  });
}

void IODeviceImpl::signal(Direction direction) {
  // The slot may destroy the device; keep this alive and touch nothing after.
  auto keep = shared_from_this();
  if (IODevice* device = owner_) (direction == kIn ? device->inputReady : device->outputReady).send(*device);
}

std::size_t IODeviceImpl::finish(Op& op, const char* what) {
  if (!op.active) throw std::logic_error(std::string(what) + ": nothing pending");
  op.active = false;
  ++op.gen;
  if (!op.done) {
    // Finish it here; a failure ends it as well.
    op.result = transfer(&op == &read_ ? kIn : kOut, op.buf, op.size);
    op.done = true;
  }
  if (op.error) posix::throwIOError(&op == &read_ ? "read" : "write", op.error);
  return op.result;
}

std::size_t IODeviceImpl::endRead() { return finish(read_, "endRead"); }
std::size_t IODeviceImpl::endWrite() { return finish(write_, "endWrite"); }

std::size_t IODeviceImpl::read(char* buf, std::size_t n) {
  if (read_.active) throw std::logic_error("read: an asynchronous read is pending");
  return transfer(kIn, buf, n);
}

std::size_t IODeviceImpl::write(const char* buf, std::size_t n) {
  if (write_.active) throw std::logic_error("write: an asynchronous write is pending");
  return transfer(kOut, const_cast<char*>(buf), n);
}

void IODeviceImpl::sync() {
  if (!write_.active || write_.done) return;
  write_.result = transfer(kOut, write_.buf, write_.size);
  write_.done = true;
  postSignal(kOut);
}

std::size_t IODeviceImpl::transfer(Direction direction, char* buf, std::size_t n) {
  const char* what = direction == kIn ? "read" : "write";
  if (!isOpen()) throw IOError(std::string(what) + ": device is not open");
  if (n == 0) return 0;
  const posix::Deadline deadline(timeoutMs);
  for (;;) {
    const ssize_t k = direction == kIn ? readSome(buf, n) : writeSome(buf, n);
    if (k >= 0) {
      if (direction == kIn && k == 0) eof = true;
      return static_cast<std::size_t>(k);
    }
    if (!posix::wouldBlock(errno)) posix::throwIOError(what, errno);
    if (!posix::waitReady(fd(), direction == kIn ? POLLIN : POLLOUT, deadline))
      throw IOTimeout(std::string(what) + " timed out after " + std::to_string(timeoutMs) + " ms");
  }
}

IODevice::IODevice(std::shared_ptr<IODeviceImpl> impl) : impl_(std::move(impl)) {}

IODevice::~IODevice() { impl_->ownerGone(); }

void IODevice::setActive(MainLoop& loop) { impl_->attach(MainLoopAccess::impl(loop)); }
void IODevice::detach() { impl_->detachLoop(); }

MainLoop* IODevice::loop() const {
  MainLoopImpl* l = impl_->loop();
  return l ? &l->owner() : nullptr;
}

void IODevice::cancel() { impl_->cancel(); }
void IODevice::beginRead(char* buf, std::size_t n) { impl_->beginRead(buf, n); }
std::size_t IODevice::endRead() { return impl_->endRead(); }
void IODevice::beginWrite(const char* buf, std::size_t n) { impl_->beginWrite(buf, n); }
std::size_t IODevice::endWrite() { return impl_->endWrite(); }
std::size_t IODevice::read(char* buf, std::size_t n) { return impl_->read(buf, n); }
std::size_t IODevice::write(const char* buf, std::size_t n) { return impl_->write(buf, n); }
void IODevice::sync() { impl_->sync(); }
void IODevice::close() { impl_->closeHandle(); }

void IODevice::setTimeout(int ms) { impl_->timeoutMs = ms < 0 ? kNoTimeout : ms; }
int IODevice::timeout() const { return impl_->timeoutMs; }
bool IODevice::isOpen() const { return impl_->isOpen(); }
bool IODevice::isEof() const { return impl_->eof; }
bool IODevice::isReading() const { return impl_->isReading(); }
bool IODevice::isWriting() const { return impl_->isWriting(); }

}  // namespace Pt::System
