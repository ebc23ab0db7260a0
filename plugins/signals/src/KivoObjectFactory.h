#pragma once

#include <zun/core/ObjectFactory.h>

namespace zun::kivo {

/// Creates the PLC signal stations, the transfer-function station and
/// their signal classes. The library holds exactly one.
class KivoObjectFactory : public zun::core::ObjectFactory {
public:
  /// The library's factory, created on first use (safe against concurrent
  /// first calls) and destroyed when the library is unloaded.
  static KivoObjectFactory& instance();

  zun::core::Object* create(const Pt::String& stationClass, const Pt::String& signalClass, unsigned id) override;
  std::string name() const override;
  ~KivoObjectFactory() override;

private:
  KivoObjectFactory() = default;
};

}  // namespace zun::kivo
