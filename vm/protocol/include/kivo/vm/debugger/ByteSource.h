#pragma once

#include <kivo/vm/debugger/ProtocolError.h>

#include <cstddef>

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

/// Reads exactly n bytes; throws ProtocolError when the stream ends first.
void readExactly(ByteSource& in, unsigned char* buf, std::size_t n);

}  // namespace kivo::vm::debugger
