#pragma once

#include <zun/core/Api.h>

namespace zun::timer {

/// Receives the host's source-event ticks. The host calls onTimer only while
/// isActive() holds, and onOverload when it had to drop data of this
/// listener. All calls come from the host's event thread.
class ZUN_CORE_API TimerListener {
public:
  virtual bool isActive() const = 0;
  virtual void onTimer() = 0;
  virtual void onOverload() = 0;
  virtual ~TimerListener();
};

}  // namespace zun::timer
