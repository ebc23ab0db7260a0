#pragma once

#include <Pt/System/IODevice.h>

#include "LoopDescriptor.h"

#include <sys/types.h>

#include <cstddef>

namespace Pt::System {

/// The state behind an IODevice: one asynchronous read and one write at a
/// time on top of readiness waits. A read takes bytes from the stream only
/// on the loop's thread, right before it is signalled, so a cancel() can
/// never lose data; a write is tried at once and signalled later.
class IODeviceImpl : public LoopDescriptor {
public:
  explicit IODeviceImpl(IODevice& owner) : owner_(&owner) {}

  /// The public object is being destroyed.
  virtual void ownerGone();

  virtual void cancel();
  void beginRead(char* buf, std::size_t n);
  std::size_t endRead();
  void beginWrite(const char* buf, std::size_t n);
  std::size_t endWrite();
  std::size_t read(char* buf, std::size_t n);
  std::size_t write(const char* buf, std::size_t n);
  void sync();

  int timeoutMs = IODevice::kNoTimeout;
  bool eof = false;

  bool isReading() const { return read_.active; }
  bool isWriting() const { return write_.active; }

protected:
  /// One transfer attempt without blocking; -1 with errno as the system sets it.
  virtual ssize_t readSome(char* buf, std::size_t n);
  virtual ssize_t writeSome(const char* buf, std::size_t n);

  void ready(Direction direction) override;
  void dropped() override;
  void handleReplaced() override { eof = false; }

  IODevice* owner() const { return owner_; }

private:
  struct Op {
    bool active = false;  // begun, not yet ended
    bool done = false;    // result or error stored
    char* buf = nullptr;
    std::size_t size = 0;
    std::size_t result = 0;
    int error = 0;
    unsigned gen = 0;  // bumped whenever the op ends or is dropped
  };

  void start(Op& op, char* buf, std::size_t n, const char* what);
  std::size_t finish(Op& op, const char* what);
  void postSignal(Direction direction);
  void signal(Direction direction);
  /// Blocking transfer within the time-out, for read(), write() and the
  /// synchronous completion of a pending op.
  std::size_t transfer(Direction direction, char* buf, std::size_t n);

  IODevice* owner_;
  Op read_;
  Op write_;
};

}  // namespace Pt::System
