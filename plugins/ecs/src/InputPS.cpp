/*
 * Reads each signal's bits from the slave driver at a source event and repeats that sample over
 * the block. Initialisation must come first: it opens the driver and gives the signals the bit
 * offsets that onSourceEvent relies on.
 */
#include "InputPS.h"

#include <zun/core/Port.h>

#include "Layout.h"
#include "Signal.h"

#include <cstring>

namespace zun::kivo::ecs {

InputPS::InputPS() = default;
InputPS::~InputPS() = default;

void InputPS::onInitialize() {
  failed_ = false;
  ProcessStation::onInitialize();
  if (!openDriver()) return;
  for (const Placement& placement : layOut(outputPorts().at(0).signals()))
    if (auto* signal = dynamic_cast<Signal*>(placement.signal)) signal->setBitOffset(placement.bitOffset);
}

void InputPS::onStart() {
  SynchSourcePS::onStart();
  driver_.start();
}

void InputPS::onStop() {
  driver_.stop();
  SynchSourcePS::onStop();
}

void InputPS::onDeinitialize() {
  ProcessStation::onDeinitialize();
  driver_.close();
}

void InputPS::onSourceEvent(unsigned& count, unsigned, unsigned sourceIndex, unsigned portIndex,
                            unsigned char* data) {
  // Leaves count and data as the host passed them.
  if (failed_) return;
  const zun::core::Port& port = outputPorts().at(portIndex);
  std::size_t position = 0;
  for (zun::core::Signal* signal : port.sources().at(sourceIndex)) {
    // Only this plug-in's signals have a place in the process data.
    if (auto* own = dynamic_cast<Signal*>(signal))
      driver_.read(data + position, own->bitOffset(), bitWidth(signal->valueDataType()));
    // Advances for foreign signals too, since they also occupy bytes in the sample.
    position += signal->valueSize();
  }
  const std::size_t size = port.sourceDataSize(sourceIndex);
  // Sample 0 is the only one read from the card; with a count of 4 it is copied into samples 1 to
  // 3.
  for (unsigned k = 1; k < count; ++k) std::memcpy(data + k * size, data, size);
}

}  // namespace zun::kivo::ecs
