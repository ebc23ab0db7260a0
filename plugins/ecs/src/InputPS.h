#pragma once

#include <zun/core/SynchSourcePS.h>

#include "Station.h"

namespace zun::kivo::ecs {

/// Delivers the slave's input process data as host samples: every sample of
/// a source event carries the bits read in that event.
class InputPS : public Station<zun::core::SynchSourcePS> {
public:
  InputPS();
  ~InputPS() override;

  void onInitialize() override;
  void onStart() override;
  void onStop() override;
  void onDeinitialize() override;
  void onSourceEvent(unsigned& count, unsigned flags, unsigned sourceIndex, unsigned portIndex,
                     unsigned char* data) override;
};

}  // namespace zun::kivo::ecs
