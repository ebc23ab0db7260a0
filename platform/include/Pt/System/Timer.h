#pragma once

#include <Pt/Api.h>
#include <Pt/Connectable.h>
#include <Pt/Signal.h>

#include <memory>

namespace Pt::System {

class MainLoop;
class TimerImpl;

/// A periodic timer that signals timeout on the thread of the loop it is
/// active on. Expiries are spaced by the interval from start(); a loop
/// that falls behind gets one late timeout, not a burst. An expiry that
/// fell due while the loop was not running is signalled by the next run(),
/// unless start() or stop() came first. A slot may stop, restart or
/// destroy the timer.
///
/// Thread rules: one thread uses a timer at a time: the loop's thread while
/// that loop runs, any single thread otherwise.
class KIVO_PT_API Timer : public Connectable {
public:
  Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() override;

  /// Joins a loop (leaving any other first, which stops the timer).
  void setActive(MainLoop& loop);
  /// Leaves the loop; the timer stops.
  void detach();
  MainLoop* loop() const;

  /// (Re)starts with the interval in ms (> 0): the first timeout comes one
  /// interval from now. Throws std::invalid_argument for ms <= 0 and
  /// std::logic_error without a loop.
  void start(int ms);
  /// Stops it; no timeout follows until the next start().
  void stop();
  bool isActive() const;
  /// The interval of the last start(), in ms (0 before any).
  int interval() const;

  /// Emitted on the loop's thread once per expiry.
  Signal<> timeout;

private:
  std::shared_ptr<TimerImpl> impl_;
};

}  // namespace Pt::System
