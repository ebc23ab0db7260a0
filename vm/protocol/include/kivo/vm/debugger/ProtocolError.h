#pragma once

#include <stdexcept>
#include <string>

namespace kivo::vm::debugger {

/// The peer broke the format: the stream ended inside a message, a text was
/// longer than allowed, or (for the tool) a code made no sense. The
/// connection cannot be resynchronised and is closed.
class ProtocolError : public std::runtime_error {
public:
  explicit ProtocolError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace kivo::vm::debugger
