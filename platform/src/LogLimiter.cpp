#include <Pt/System/LogLimiter.h>

#include <Pt/System/Clock.h>

#include <stdexcept>

namespace Pt::System {

LogLimiter::LogLimiter(const Logger& logger, std::chrono::milliseconds interval, int burst, Ticks now)
    : logger_(logger),
      intervalUs_(std::chrono::duration_cast<std::chrono::microseconds>(interval).count()),
      burst_(burst),
      now_(now ? std::move(now) : Ticks(&Clock::getSystemTicks)) {
  if (interval.count() <= 0 || burst <= 0) throw std::invalid_argument("a log limiter needs interval > 0 and burst > 0");
}

std::optional<std::uint64_t> LogLimiter::take(const std::string& kind) {
  const std::int64_t now = now_();
  MutexLock lock(mutex_);
  auto it = windows_.find(kind);
  if (it == windows_.end()) it = windows_.emplace(kind, Window{now, 0, 0}).first;
  Window& window = it->second;
  if (now - window.start >= intervalUs_) {
    window.start = now;
    window.written = 0;
  }
  if (window.written >= burst_) {
    ++window.leftOut;
    ++suppressed_;
    return std::nullopt;
  }
  ++window.written;
  const std::uint64_t leftOut = window.leftOut;
  window.leftOut = 0;
  return leftOut;
}

std::string LogLimiter::withLeftOut(std::string message, std::uint64_t leftOut) {
  if (leftOut > 0) message += " (" + std::to_string(leftOut) + " more like it not logged)";
  return message;
}

std::uint64_t LogLimiter::suppressed() const {
  MutexLock lock(mutex_);
  return suppressed_;
}

}  // namespace Pt::System
