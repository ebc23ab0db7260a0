#pragma once

#include <zun/core/PropertyInfo.h>

#include <string>

namespace zun::core {

/// A property read and written through a getter and a setter of its object.
/// V is the type the value travels as (std::string or std::uint32_t).
template <class T, class V>
class ReadWriteProperty : public PropertyInfo {
public:
  using Getter = V (T::*)() const;
  using Setter = void (T::*)(const V&);

  ReadWriteProperty(std::string name, T* object, Getter getter, Setter setter)
      : PropertyInfo(std::move(name)), object_(object), getter_(getter), setter_(setter) {}

  Pt::Any read() const override { return Pt::Any((object_->*getter_)()); }
  void write(const Pt::Any& value) override { (object_->*setter_)(value.get<V>()); }

private:
  T* object_;
  Getter getter_;
  Setter setter_;
};

}  // namespace zun::core
