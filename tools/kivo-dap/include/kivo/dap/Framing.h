#pragma once

// The framing of Debug Adapter Protocol messages: a header of
// "Name: value" lines ended by CRLF, an empty line, then exactly
// Content-Length bytes of body (the JSON text).

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::dap {

/// The byte stream breaks the framing; the stream cannot be read on.
class FramingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The longest header block taken, and the default longest body: a peer
/// that sends more ends the connection rather than growing a buffer without
/// bound.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kDefaultMaxBody = 64 * 1024 * 1024;

/// Cuts framed messages out of bytes as they arrive, in pieces of any size.
/// Not thread-safe.
class FrameReader {
public:
  explicit FrameReader(std::size_t maxBody = kDefaultMaxBody) : maxBody_(maxBody) {}

  /// Appends arrived bytes.
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  /// The body of the next complete message, which is removed; nothing while
  /// it is incomplete. Throws FramingError on a header without a valid
  /// Content-Length, a malformed or too long header, or a too long body.
  std::optional<std::string> next();
  /// Bytes fed and not yet taken as a message.
  std::size_t pending() const { return buffer_.size(); }

private:
  std::size_t maxBody_;
  std::string buffer_;
};

/// The framed bytes of one message body.
std::string encodeFrame(std::string_view body);

}  // namespace kivo::dap
