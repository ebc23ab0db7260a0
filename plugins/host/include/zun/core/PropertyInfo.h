#pragma once

#include <zun/core/Api.h>

#include <Pt/Any.h>

#include <string>

namespace zun::core {

/// One named property of an Object. Values travel as Pt::Any holding a
/// std::string or a std::uint32_t. Owned by its Object; used from the host's
/// configuring thread only.
class ZUN_CORE_API PropertyInfo {
public:
  explicit PropertyInfo(std::string name) : name_(std::move(name)) {}
  PropertyInfo(const PropertyInfo&) = delete;
  PropertyInfo& operator=(const PropertyInfo&) = delete;
  virtual ~PropertyInfo();

  const std::string& name() const { return name_; }
  virtual Pt::Any read() const = 0;
  /// Throws std::bad_cast (std::bad_any_cast) for a value of the wrong type.
  virtual void write(const Pt::Any& value) = 0;

private:
  std::string name_;
};

}  // namespace zun::core
