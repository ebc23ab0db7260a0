#include <zun/core/Object.h>

#include <zun/core/ObjectFactory.h>
#include <zun/core/PropertyInfo.h>
#include <zun/timer/TimerListener.h>

namespace zun::core {

PropertyInfo::~PropertyInfo() = default;
ObjectFactory::~ObjectFactory() = default;

Object::Object() = default;
Object::~Object() = default;

PropertyInfo* Object::findProperty(const std::string& name) const {
  for (const auto& property : properties_)
    if (property->name() == name) return property.get();
  return nullptr;
}

bool Object::setProperty(const std::string& name, const Pt::Any& value) {
  PropertyInfo* property = findProperty(name);
  if (!property) return false;
  property->write(value);
  return true;
}

void Object::addProperty(std::unique_ptr<PropertyInfo> property) { properties_.push_back(std::move(property)); }

}  // namespace zun::core

namespace zun::timer {
TimerListener::~TimerListener() = default;
}  // namespace zun::timer
