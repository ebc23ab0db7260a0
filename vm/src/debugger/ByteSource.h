#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kivo::vm::debugger {

/// Where the decoders take their bytes from: the socket of a connection, a
/// buffer in tests and the fuzz target.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  /// Blocks until at least one byte is there and returns up to n of them;
  /// 0 at end of stream. Failures throw a std::exception.
  virtual std::size_t readSome(unsigned char* buf, std::size_t n) = 0;
};

/// A fixed run of bytes; end of stream after the last one.
class MemorySource final : public ByteSource {
public:
  MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t readSome(unsigned char* buf, std::size_t n) override;
  /// Bytes not read yet.
  std::size_t remaining() const { return size_ - pos_; }

private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

/// The peer broke the format: the stream ended inside a message, a text was
/// longer than allowed, or (for the tool) a code made no sense. The
/// connection cannot be resynchronised and is closed.
class ProtocolError : public std::runtime_error {
public:
  explicit ProtocolError(const std::string& what) : std::runtime_error(what) {}
};

/// Reads exactly n bytes; throws ProtocolError when the stream ends first.
void readExactly(ByteSource& in, unsigned char* buf, std::size_t n);

}  // namespace kivo::vm::debugger
