#pragma once

#include <any>
#include <typeinfo>
#include <utility>

namespace Pt {

/// Holds one value of any copyable type. get<T>() of the wrong type throws
/// std::bad_any_cast (a std::bad_cast).
class Any {
public:
  Any() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any>>>
  Any(T&& value) : value_(std::forward<T>(value)) {}

  bool empty() const { return !value_.has_value(); }
  const std::type_info& type() const { return value_.type(); }
  template <class T>
  bool holds() const { return value_.type() == typeid(T); }

  template <class T>
  const T& get() const { return std::any_cast<const T&>(value_); }
  template <class T>
  T& get() { return std::any_cast<T&>(value_); }

  void clear() { value_.reset(); }

private:
  std::any value_;
};

}  // namespace Pt
