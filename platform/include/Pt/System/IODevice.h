#pragma once

#include <Pt/Api.h>
#include <Pt/Connectable.h>
#include <Pt/Signal.h>

#include <cstddef>
#include <memory>

namespace Pt::System {

class IODeviceImpl;
class MainLoop;

/// A byte stream with blocking and asynchronous transfers. The device owns
/// its operating-system handle; destroying or close()-ing it releases it.
///
/// Asynchronous transfers need a loop (setActive): beginRead/beginWrite
/// start at most one read and one write, inputReady/outputReady are
/// emitted on the loop's thread when they complete (also on failure or end
/// of stream), and endRead/endWrite collect the result there. A slot may
/// destroy the device. A cancelled operation signals nothing afterwards.
///
/// Thread rules: one thread uses a device at a time: the loop's thread
/// while the device is active on a running loop, any single thread
/// otherwise. Blocking read() and write() may be called on the loop's
/// thread, from a slot as well; they wait at most timeout() ms.
class KIVO_PT_API IODevice : public Connectable {
public:
  static constexpr int kNoTimeout = -1;

  IODevice(const IODevice&) = delete;
  IODevice& operator=(const IODevice&) = delete;
  ~IODevice() override;

  /// Joins a loop (leaving any other first); completions are signalled there.
  void setActive(MainLoop& loop);
  /// Leaves the loop; pending asynchronous operations are dropped.
  void detach();
  /// The loop joined, or null.
  MainLoop* loop() const;

  /// Drops every pending asynchronous operation: no signal follows for
  /// it. Bytes of a cancelled write may already have been sent; a read
  /// that was not signalled has taken no bytes from the stream.
  void cancel();

  /// Starts reading up to n (> 0) bytes into buf, which must stay valid
  /// until the read ends. Throws std::logic_error without a loop or while a
  /// read is pending, IOError when the device is not open.
  void beginRead(char* buf, std::size_t n);
  /// The bytes the read delivered: at least 1, or 0 at end of stream
  /// (isEof() is then true). Before inputReady it waits for the read like
  /// read() would. Throws IOError with the system's text when it failed.
  std::size_t endRead();
  /// Starts writing up to n (> 0) bytes from buf, which must stay valid
  /// until the write ends; throws as beginRead().
  void beginWrite(const char* buf, std::size_t n);
  /// The bytes written (at least 1); before outputReady it waits like
  /// write(). Throws IOError with the system's text when it failed.
  std::size_t endWrite();

  /// Blocks until at least one byte is available and reads up to n of
  /// them; 0 at end of stream. Throws IOTimeout after timeout() ms, IOError
  /// on failure, std::logic_error while an asynchronous read is pending.
  std::size_t read(char* buf, std::size_t n);
  /// Blocks until some of the n bytes can be written and returns how many
  /// were; throws as read().
  std::size_t write(const char* buf, std::size_t n);
  /// Finishes a pending asynchronous write now (blocking, within the
  /// time-out); its outputReady still follows. The device keeps no buffer
  /// of its own, so with nothing pending it returns at once.
  void sync();

  /// Releases the handle; pending operations are dropped. Harmless when
  /// already closed.
  void close();

  /// Time-out in ms for the blocking operations; kNoTimeout waits forever
  /// (the default). Asynchronous operations have none.
  void setTimeout(int ms);
  int timeout() const;

  bool isOpen() const;
  /// True once a read has met the end of the stream.
  bool isEof() const;
  /// True from beginRead() until endRead().
  bool isReading() const;
  /// True from beginWrite() until endWrite().
  bool isWriting() const;

  /// Emitted on the loop's thread when a read begun by beginRead() ends.
  Signal<IODevice&> inputReady;
  /// Emitted on the loop's thread when a write begun by beginWrite() ends.
  Signal<IODevice&> outputReady;

protected:
  explicit IODevice(std::shared_ptr<IODeviceImpl> impl);
  IODeviceImpl& impl() const { return *impl_; }

private:
  std::shared_ptr<IODeviceImpl> impl_;
};

}  // namespace Pt::System
