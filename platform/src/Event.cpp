#include <Pt/Event.h>

#include <Pt/System/EventSink.h>

namespace Pt {

// Out of line so that the type information has one home in this library.
Event::~Event() = default;

namespace System {
EventSink::~EventSink() = default;
}

}  // namespace Pt
