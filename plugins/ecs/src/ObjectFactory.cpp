/*
 * Turns class names from the host into new stations and signals, and exports one factory object
 * through a C entry point.
 */
#include "ObjectFactory.h"

#include <zun/kivo/ecs/Api.h>

#include "InputPS.h"
#include "OutputPS.h"
#include "Signal.h"

namespace zun::kivo::ecs {

Signal::~Signal() = default;
ObjectFactory::~ObjectFactory() = default;

zun::core::Object* ObjectFactory::create(const Pt::String& stationClass, const Pt::String& signalClass, unsigned id) {
  if (stationClass == U"Zu.Kivo.PS.InEcs") return new InputPS;
  if (stationClass == U"Zu.Kivo.PS.OutEcs") return new OutputPS;
  if (signalClass == U"Zu.Sig.Kivo.Ecs") return new Signal(id);
  return nullptr;
}

std::string ObjectFactory::name() const { return "zun-kivo"; }

}  // namespace zun::kivo::ecs

extern "C" ZUN_KIVO_ECS_API zun::core::ObjectFactory* zunGetFactory() {
  // Built on the first call and owned by the plug-in, so callers must not delete it.
  static zun::kivo::ecs::ObjectFactory factory;
  return &factory;
}
