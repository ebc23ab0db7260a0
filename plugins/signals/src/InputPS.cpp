#include "InputPS.h"

#include <zun/core/Port.h>
#include <zun/core/ReadWriteProperty.h>

#include <kivo/ga/client/Symbol.h>

#include "KivoSignal.h"
#include "Station.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zun::kivo {

namespace {

constexpr int kPollPauseMs = 10;

std::vector<KivoSignal*> kivoSignals(const zun::core::Port& port) {
  std::vector<KivoSignal*> signals;
  for (zun::core::Signal* signal : port.signals())
    if (auto* own = dynamic_cast<KivoSignal*>(signal)) signals.push_back(own);
  return signals;
}

}  // namespace


KivoSignal::~KivoSignal() = default;

namespace {

// The variable's bytes go into the signal's value as they are: a signal of
// another size, or a floating-point signal for an integer variable (or the
// reverse), would show other numbers than the variable holds.
std::string cannotCarry(const ::kivo::ga::client::Symbol& symbol, const zun::core::Signal& signal) {
  const std::size_t size = signal.valueSize();
  if (size != symbol.size())
    return "the variable has " + std::to_string(symbol.size()) + " bytes, a " + signal.valueDataTypeAsString() +
           " value " + std::to_string(size);
  const bool floating = symbol.dataType() == KivoGaType_REAL || symbol.dataType() == KivoGaType_LREAL;
  const unsigned type = signal.valueDataType();
  const bool floatSignal = type == zun::core::kFloat || type == zun::core::kDouble;
  if (floating != floatSignal)
    return floating ? "a floating-point variable in an integer signal" : "an integer variable in a floating-point signal";
  return "";
}

}  // namespace

InputPS::InputPS() {
  addProperty(std::make_unique<zun::core::ReadWriteProperty<InputPS, std::string>>("server", this, &InputPS::server,
                                                                                    &InputPS::setServer));
  addProperty(std::make_unique<zun::core::ReadWriteProperty<InputPS, std::string>>("port", this, &InputPS::port,
                                                                                    &InputPS::setPort));
}

InputPS::~InputPS() {
  stopThread(running_, reader_);
  driver_.close();
}

void InputPS::onInitialize() {
  failed_ = false;
  ProcessStation::onInitialize();
  if (!connect(*this, driver_, server_, port_)) {
    failed_ = true;
    return;
  }
  if (outputPorts().empty()) return;
  for (KivoSignal* signal : kivoSignals(outputPorts()[0])) {
    const ::kivo::ga::client::Symbol* symbol = driver_.find(signal->variable());
    if (symbol == nullptr) {
      report(*this, "Variable '" + signal->variable() + "' not found");
      failed_ = true;
      continue;
    }
    if (const std::string why = cannotCarry(*symbol, *signal); !why.empty()) {
      report(*this, getName() + ": signal " + signal->name() + " cannot carry " + signal->variable() + ": " + why);
      failed_ = true;
      continue;
    }
    Pt::System::MutexLock lock(mutex_);
    signal->resolve(symbol->memorySection(), symbol->offset());
  }
  if (failed_) driver_.close();
}

void InputPS::onStart() {
  if (failed_) return;
  SynchSourcePS::onStart();
  running_ = true;
  reader_ = std::make_unique<Pt::System::AttachedThread>(*this, &InputPS::readVariables);
  reader_->start();
}

void InputPS::readVariables() {
  const std::vector<KivoSignal*> signals = outputPorts().empty() ? std::vector<KivoSignal*>{}
                                                                 : kivoSignals(outputPorts()[0]);
  std::size_t largest = 0;
  for (const KivoSignal* signal : signals) largest = std::max(largest, signal->valueSize());
  std::vector<unsigned char> bytes(largest);
  while (running_) {
    for (KivoSignal* signal : signals) {
      const auto size = static_cast<std::uint32_t>(signal->valueSize());
      if (!driver_.read(signal->memorySection(), signal->offset(), size, bytes.data())) {
        report(*this, "Read variable " + signal->name() + " failed.");
        running_ = false;
        break;
      }
      Pt::System::MutexLock lock(mutex_);
      std::memcpy(signal->value().data(), bytes.data(), size);
    }
    if (!running_) break;
    Pt::System::Thread::sleep(kPollPauseMs);
  }
}

void InputPS::onStop() {
  if (failed_) return;
  SynchSourcePS::onStop();
  stopThread(running_, reader_);
}

void InputPS::onDeinitialize() {
  ProcessStation::onDeinitialize();
  driver_.close();
}

void InputPS::onSourceEvent(unsigned& count, unsigned, unsigned sourceIndex, unsigned portIndex,
                            unsigned char* data) {
  if (failed_) return;
  Pt::System::MutexLock lock(mutex_);
  const zun::core::Port& port = outputPorts().at(portIndex);
  std::size_t position = 0;
  for (zun::core::Signal* signal : port.sources().at(sourceIndex)) {
    auto* own = dynamic_cast<KivoSignal*>(signal);
    if (own && own->value().size() == signal->valueSize())
      std::memcpy(data + position, own->value().data(), signal->valueSize());
    position += signal->valueSize();
  }
  const std::size_t size = port.sourceDataSize(sourceIndex);
  for (unsigned k = 1; k < count; ++k) std::memcpy(data + k * size, data, size);
}

}  // namespace zun::kivo
