#include <zun/core/SynchSourcePS.h>

#include "StationHost.h"

namespace zun::core {

SynchSourcePS::SynchSourcePS() = default;
SynchSourcePS::~SynchSourcePS() = default;

bool SynchSourcePS::isSynchronizedPS() const { return true; }
unsigned SynchSourcePS::psType() const { return 1; }
void SynchSourcePS::onStart() { active_ = true; }
void SynchSourcePS::onStop() { active_ = false; }
void SynchSourcePS::onSourceEvent(unsigned&, unsigned, unsigned, unsigned, unsigned char*) {}
bool SynchSourcePS::isActive() const { return active_; }

void SynchSourcePS::onTimer() {
  if (StationHost* host = stationHost()) host->runSourceEvent(*this);
}

void SynchSourcePS::onOverload() {}

}  // namespace zun::core
