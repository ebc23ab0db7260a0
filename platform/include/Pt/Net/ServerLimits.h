#pragma once

#include <chrono>
#include <cstddef>

namespace Pt::Net {

/// What one server may take from the process, whatever its peers send: the
/// connections it keeps open at once, how long a connection may stay
/// without moving a byte, and the bytes of requests and answers it holds
/// for all its connections together. Every server of the kit is built with
/// one; ConnectionBudget keeps it.
struct ServerLimits {
  static constexpr int kDefaultMaxConnections = 64;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{60'000};
  static constexpr std::size_t kDefaultMaxBufferedBytes = std::size_t{64} << 20;

  /// Connections open at once (> 0); one more is closed as soon as it is
  /// accepted.
  int maxConnections = kDefaultMaxConnections;
  /// A connection that neither sends nor takes a byte for this long is
  /// closed; zero or less keeps idle connections.
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
  /// Request and answer bytes buffered for all connections at once; a
  /// connection whose next buffer would pass it is closed.
  std::size_t maxBufferedBytes = kDefaultMaxBufferedBytes;
};

}  // namespace Pt::Net
