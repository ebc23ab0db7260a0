#pragma once

#include <zun/core/ObjectFactory.h>

namespace zun::kivo::ecs {

/// Creates the fieldbus stations and their signal class.
class ObjectFactory : public zun::core::ObjectFactory {
public:
  zun::core::Object* create(const Pt::String& stationClass, const Pt::String& signalClass, unsigned id) override;
  std::string name() const override;
  ~ObjectFactory() override;
};

}  // namespace zun::kivo::ecs
