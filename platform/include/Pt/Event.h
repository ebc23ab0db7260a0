#pragma once

#include <Pt/Api.h>

#include <memory>
#include <typeinfo>

namespace Pt {

/// Base of everything that travels through an event loop. An EventSink
/// stores a clone() of the committed event, so an event owns its data and
/// must be copyable; the original stays with the committing thread.
/// Derive through BasicEvent<T>, which writes clone() and typeInfo().
class KIVO_PT_API Event {
public:
  virtual ~Event();

  /// A copy of the whole (most derived) event.
  virtual std::unique_ptr<Event> clone() const = 0;
  /// The most derived type; loops route events by it.
  virtual const std::type_info& typeInfo() const = 0;

protected:
  Event() = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;
};

}  // namespace Pt
