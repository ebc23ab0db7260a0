/*
 * Sends host values to the slave driver, using a map from signal id to bit range that is built at
 * initialisation and emptied at deinitialisation. Each data update covers one source of a port, so
 * just the signals of that source are written.
 */
#include "OutputPS.h"

#include <zun/core/Port.h>
#include <zun/core/Signal.h>

#include "Layout.h"

namespace zun::kivo::ecs {

OutputPS::OutputPS() = default;
OutputPS::~OutputPS() = default;

unsigned OutputPS::psType() const { return 2; }

void OutputPS::onInitialize() {
  ProcessStation::onInitialize();
  failed_ = false;
  if (!openDriver()) return;
  outputMap_.clear();
  // If an id occurs twice, try_emplace keeps its first placement.
  for (const Placement& placement : layOut(inputPorts().at(0).signals()))
    outputMap_.try_emplace(placement.signal->signalID(), Bits{placement.bitOffset, placement.bitWidth});
}

void OutputPS::onStart() {
  ProcessStation::onStart();
  driver_.start();
}

void OutputPS::onStop() {
  driver_.stop();
  ProcessStation::onStop();
}

void OutputPS::onDeinitialize() {
  ProcessStation::onDeinitialize();
  driver_.close();
  outputMap_.clear();
}

void OutputPS::onUpdateDataValue(unsigned count, unsigned sourceIndex, zun::core::Port* port,
                                 const unsigned char* data) {
  if (failed_ || count == 0) return;
  // Older samples are skipped: with a count of 2 this points one sample size past data. The zero
  // check above keeps count - 1 from wrapping.
  const unsigned char* newest = data + port->sourceDataSize(sourceIndex) * (count - 1);
  const auto& signals = port->signals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (port->sourceOfSignal(i) != sourceIndex) continue;
    const auto mapped = outputMap_.find(signals[i]->signalID());
    // Placements come from port 0 alone, so an id absent there has no bits to go to.
    if (mapped == outputMap_.end()) continue;
    driver_.write(newest + port->signalOffsetInSource(sourceIndex, port->signalIndexInSource(i)),
                  mapped->second.offset, mapped->second.width);
  }
}

}  // namespace zun::kivo::ecs
