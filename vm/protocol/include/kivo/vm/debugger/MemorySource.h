#pragma once

#include <kivo/vm/debugger/ByteSource.h>

#include <cstddef>

namespace kivo::vm::debugger {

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

}  // namespace kivo::vm::debugger
