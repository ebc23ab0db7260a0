#include "KivoObjectFactory.h"

#include "InputPS.h"
#include "KivoSignal.h"
#include "OutputPS.h"
#include "TransFuncPS.h"
#include "TransFuncSignal.h"

namespace zun::kivo {

KivoObjectFactory& KivoObjectFactory::instance() {
  static KivoObjectFactory factory;
  return factory;
}

KivoObjectFactory::~KivoObjectFactory() = default;

zun::core::Object* KivoObjectFactory::create(const Pt::String& stationClass, const Pt::String& signalClass,
                                             unsigned id) {
  if (stationClass == U"Zu.Kivo.In") return new InputPS;
  if (stationClass == U"Zu.Kivo.Out") return new OutputPS;
  if (stationClass == U"Zu.Kivo.PS.TransFunc") return new TransFuncPS;
  if (signalClass == U"Zu.Sig.Kivo") return new KivoSignal(id);
  if (signalClass == U"Zu.Kivo.Sig.TransFunc") return new TransFuncSignal(id);
  return nullptr;
}

std::string KivoObjectFactory::name() const { return "zun-kivo"; }

}  // namespace zun::kivo
