#pragma once

#include <Pt/Event.h>

#include <memory>
#include <typeinfo>

namespace Pt {

/// Base for a concrete event type T (class T : public BasicEvent<T>):
/// clone() copies T with its copy constructor and typeInfo() is typeid(T).
/// The same thread rules as Event apply.
template <class T>
class BasicEvent : public Event {
public:
  std::unique_ptr<Event> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
  const std::type_info& typeInfo() const override { return typeid(T); }

protected:
  BasicEvent() = default;
  BasicEvent(const BasicEvent&) = default;
  BasicEvent& operator=(const BasicEvent&) = default;
};

}  // namespace Pt
