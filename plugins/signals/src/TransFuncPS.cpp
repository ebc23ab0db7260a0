/*
 * Runs host signals through transfer functions and queues the results as output signals.
 * Initialising the instance indexes the outputs by the input id they name, starting hands each
 * filter its coefficients and sample rate, and an update looks up the outputs a delivered signal
 * drives and feeds them sample by sample. Input ids therefore have to be set before the index is
 * built, and coefficients before the start. The properties of the output signals are registered
 * here too.
 */
#include "TransFuncPS.h"

#include <zun/core/Port.h>
#include <zun/core/Signal.h>

#include "Text.h"
#include "TransFuncSignal.h"

namespace zun::kivo {

TransFuncSignal::TransFuncSignal(unsigned id) : zun::core::Signal(id) {
  addProperty(std::make_unique<zun::core::ReadWriteProperty<TransFuncSignal, std::uint32_t>>(
      "inSignal", this, &TransFuncSignal::inSignal, &TransFuncSignal::setInSignal));
  using Text = zun::core::ReadWriteProperty<TransFuncSignal, std::string>;
  addProperty(std::make_unique<Text>("numCoeffs", this, &TransFuncSignal::coefficientsText,
                                     &TransFuncSignal::appendNumerator));
  addProperty(std::make_unique<Text>("denCoeffs", this, &TransFuncSignal::coefficientsText,
                                     &TransFuncSignal::appendDenominator));
}

TransFuncSignal::~TransFuncSignal() = default;

// Further writes extend the list: "1;2" followed by "3" leaves 1, 2, 3.
void TransFuncSignal::appendNumerator(const std::string& text) { appendCoefficients(text, numerator_); }
void TransFuncSignal::appendDenominator(const std::string& text) { appendCoefficients(text, denominator_); }

TransFuncPS::TransFuncPS() = default;
TransFuncPS::~TransFuncPS() = default;

void TransFuncPS::onInitInstance() {
  FiFoSynchSourcePS::onInitInstance();
  if (outputPorts().empty()) return;
  // Signals of other classes are left out. Several outputs may name the same input, which then
  // drives them in port order.
  for (zun::core::Signal* signal : outputPorts()[0].signals())
    if (auto* filtered = dynamic_cast<TransFuncSignal*>(signal)) inputMap_[filtered->inSignal()].push_back(filtered);
}

void TransFuncPS::onStart() {
  if (!outputPorts().empty())
    for (zun::core::Signal* signal : outputPorts()[0].signals()) {
      auto* filtered = dynamic_cast<TransFuncSignal*>(signal);
      // Coefficients are handed over at each start, so text appended while the station runs has no
      // effect on the filter until the next one.
      if (filtered == nullptr) continue;
      const std::vector<double>& num = filtered->numerator();
      const std::vector<double>& den = filtered->denominator();
      filtered->transferFunction().init(num.data(), num.size(), den.data(), den.size());
      filtered->transferFunction().restart(filtered->sampleRate());
    }
  FiFoSynchSourcePS::onStart();
}

void TransFuncPS::onUpdateDataValue(unsigned count, unsigned sourceIndex, zun::core::Port* port,
                                    const unsigned char* data) {
  const std::size_t size = port->sourceDataSize(sourceIndex);
  const std::vector<zun::core::Signal*>& signals = port->signals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (port->sourceOfSignal(i) != sourceIndex) continue;
    // Input signals that no output names are skipped here, before any scaling is done.
    const auto driven = inputMap_.find(signals[i]->signalID());
    if (driven == inputMap_.end()) continue;
    // The signal's own place in the source's samples: a port may take only
    // some of an upstream source's signals.
    const unsigned char* at = data + port->signalOffsetInSource(sourceIndex, port->signalIndexInSource(i));
    // The step is the size of a whole source sample, so it passes over the bytes of the other
    // signals: with 10-byte samples and offset 8 the reads start at 8, 18, 28.
    for (unsigned j = 0; j < count; ++j, at += size) {
      const double x = signals[i]->scaleValue(at);
      for (TransFuncSignal* output : driven->second) {
        const double y = output->transferFunction().y(x);
        if (output->valueDataType() == zun::core::kDouble) {
          putValue(output, 0, &y);
        } else {
          // Another value type gets y in its own representation rather than
          // the first bytes of a double.
          unsigned char raw[8] = {};
          output->unscaleValue(y, raw);
          putValue(output, 0, raw);
        }
      }
    }
  }
}

}  // namespace zun::kivo
