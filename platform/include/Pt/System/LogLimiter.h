#pragma once

#include <Pt/Api.h>
#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace Pt::System {

/// Lets a logger write at most a burst of records of one kind per interval,
/// so that a fault that repeats as fast as it can (accept failing for want
/// of descriptors, a peer refused again and again) cannot flood the log or
/// spend a core on it. Records of a kind beyond the burst are counted, not
/// built; the next one written of that kind tells how many were left out.
/// Kinds are a few fixed names chosen by the caller, never peer data.
///
/// Thread rules: every operation is safe from any thread. The clock is
/// injected for tests; by default Clock::getSystemTicks.
class KIVO_PT_API LogLimiter {
public:
  /// Monotonic microseconds.
  using Ticks = std::function<std::int64_t()>;

  static constexpr std::chrono::milliseconds kDefaultInterval{10'000};
  static constexpr int kDefaultBurst = 5;

  /// Throws std::invalid_argument unless interval > 0 and burst > 0.
  explicit LogLimiter(const Logger& logger, std::chrono::milliseconds interval = kDefaultInterval,
                      int burst = kDefaultBurst, Ticks now = {});
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  /// Writes the record built by build() when the logger is enabled for the
  /// level and the kind has room left in this interval.
  template <class Build>
  void logWith(int level, const std::string& kind, Build&& build) {
    if (!logger_.enabled(level)) return;
    const std::optional<std::uint64_t> leftOut = take(kind);
    if (leftOut) logger_.log(level, withLeftOut(build(), *leftOut));
  }
  void log(int level, const std::string& kind, const std::string& message) {
    logWith(level, kind, [&message] { return message; });
  }

  /// Records left out so far, of every kind.
  std::uint64_t suppressed() const;
  const Logger& logger() const { return logger_; }

private:
  struct Window {
    std::int64_t start = 0;
    int written = 0;
    std::uint64_t leftOut = 0;  // since the last record written of the kind
  };

  /// Null when the record is to be left out; otherwise how many were left
  /// out before it.
  std::optional<std::uint64_t> take(const std::string& kind) KIVO_EXCLUDES(mutex_);
  static std::string withLeftOut(std::string message, std::uint64_t leftOut);

  const Logger& logger_;
  const std::int64_t intervalUs_;
  const int burst_;
  const Ticks now_;
  mutable Mutex mutex_;
  std::map<std::string, Window> windows_ KIVO_GUARDED_BY(mutex_);
  std::uint64_t suppressed_ KIVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace Pt::System

/// PT_LOG through a limiter: PT_LOG_LIMITED(limiter, 200, "accept", "cannot accept: " << e.what());
#define PT_LOG_LIMITED(limiter, recordLevel, kind, parts) \
  (limiter).logWith((recordLevel), (kind), [&] {        \
    std::ostringstream ptLogStream_;                     \
    ptLogStream_ << parts;                               \
    return ptLogStream_.str();                           \
  })
