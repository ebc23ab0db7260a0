#pragma once

#include <zun/core/Api.h>

#include <Pt/Any.h>

#include <memory>
#include <string>
#include <vector>

namespace zun::core {

class PropertyInfo;

/// Base of every station and signal a plug-in creates. Keeps the ordered
/// property list that the constructor of a derived class fills; the host
/// owns every Object and sets properties from its configuring thread.
class ZUN_CORE_API Object {
public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  const std::vector<std::unique_ptr<PropertyInfo>>& properties() const { return properties_; }
  /// The property of that name, or null.
  PropertyInfo* findProperty(const std::string& name) const;
  /// False when there is no property of that name; a value of the wrong
  /// type throws std::bad_cast.
  bool setProperty(const std::string& name, const Pt::Any& value);

protected:
  /// Appends a property; the Object owns it from now on.
  void addProperty(std::unique_ptr<PropertyInfo> property);

private:
  std::vector<std::unique_ptr<PropertyInfo>> properties_;
};

}  // namespace zun::core
