#pragma once

#include <Pt/Api.h>
#include <Pt/Event.h>

#include <memory>

namespace Pt::System {

/// Something that accepts events for later delivery on the thread of an
/// event loop. commitEvent() may be called from any thread at any time: it
/// stores a copy of the event and returns without waiting for delivery.
/// Events from all threads are delivered in the order they were committed.
class KIVO_PT_API EventSink {
public:
  virtual ~EventSink();

  /// Stores a copy of the event for delivery on the loop's thread.
  void commitEvent(const Event& event) { onCommitEvent(event.clone()); }

protected:
  EventSink() = default;
  EventSink(const EventSink&) = default;
  EventSink& operator=(const EventSink&) = default;

  /// Takes ownership of the stored copy; called on the committing thread.
  virtual void onCommitEvent(std::unique_ptr<Event> event) = 0;
};

}  // namespace Pt::System
