#pragma once

#include <Pt/Api.h>

#include <chrono>

namespace Pt::Net {

/// How long a server waits before it tries to accept again after accept
/// failed. A failing accept usually fails again at once (no descriptor or
/// no memory left, EMFILE, ENFILE, ENOBUFS) while the waiting connection
/// keeps the listener ready: trying at once would spin a core and flood the
/// log. The wait doubles with each failure in a row, up to the longest, and
/// a success starts afresh.
///
/// Thread rules: one thread uses a back-off at a time (the server's).
class KIVO_PT_API AcceptBackoff {
public:
  static constexpr std::chrono::milliseconds kDefaultFirstDelay{10};
  static constexpr std::chrono::milliseconds kDefaultLongestDelay{1000};

  /// Throws std::invalid_argument unless 0 < first <= longest.
  explicit AcceptBackoff(std::chrono::milliseconds first = kDefaultFirstDelay,
                         std::chrono::milliseconds longest = kDefaultLongestDelay);

  /// After a failed accept: the wait before the next one.
  std::chrono::milliseconds failed();
  /// After an accept that succeeded.
  void succeeded() { failuresInARow_ = 0; }
  /// Failures since the last success.
  int failuresInARow() const { return failuresInARow_; }

private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  int failuresInARow_ = 0;
};

}  // namespace Pt::Net
