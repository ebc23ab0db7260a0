#pragma once

#include <zun/core/ProcessStation.h>

#include "Station.h"

#include <cstdint>
#include <map>

namespace zun::kivo::ecs {

/// Writes the newest host value of each input signal into the slave's
/// output process data.
class OutputPS : public Station<zun::core::ProcessStation> {
public:
  OutputPS();
  ~OutputPS() override;

  void onUpdateDataValue(unsigned count, unsigned sourceIndex, zun::core::Port* port,
                         const unsigned char* data) override;
  void onInitialize() override;
  void onStart() override;
  void onStop() override;
  void onDeinitialize() override;
  unsigned psType() const override;

private:
  struct Bits {
    std::uint32_t offset;
    std::uint16_t width;
  };
  std::map<unsigned, Bits> outputMap_;  // by host signal id
};

}  // namespace zun::kivo::ecs
