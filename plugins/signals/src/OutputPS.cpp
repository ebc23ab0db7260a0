/*
 * Keeps PLC variables supplied with the newest host signal values. Initialising connects the
 * driver and resolves the mappings, updates encode samples into the entries under the mutex, and a
 * writer thread copies each entry's bytes under the same mutex and sends them. An entry holds one
 * value, so a newer one replaces a value not yet written instead of queuing behind it. A failed
 * initialisation sets a flag that makes updates return at once and keeps the writer from starting.
 */
#include "OutputPS.h"

#include <zun/core/Port.h>
#include <zun/core/ReadWriteProperty.h>
#include <zun/core/Signal.h>

#include <kivo/ga/client/Symbol.h>

#include "Station.h"
#include "Text.h"

#include <exception>
#include <vector>

namespace zun::kivo {

namespace {

constexpr int kPollPauseMs = 10;

}  // namespace

OutputPS::OutputPS() {
  using Property = zun::core::ReadWriteProperty<OutputPS, std::string>;
  addProperty(std::make_unique<Property>("server", this, &OutputPS::server, &OutputPS::setServer));
  addProperty(std::make_unique<Property>("port", this, &OutputPS::port, &OutputPS::setPort));
  addProperty(std::make_unique<Property>("signalTypeMap", this, &OutputPS::signalTypeMap,
                                         &OutputPS::setSignalTypeMap));
}

OutputPS::~OutputPS() {
  // The writer uses the driver and the map, so it is joined before the connection closes and the
  // members are destroyed.
  stopThread(running_, writer_);
  driver_.close();
}

unsigned OutputPS::psType() const { return 2; }

void OutputPS::setSignalTypeMap(const std::string& text) {
  const std::size_t slash = text.find('/');
  const std::string idPart = text.substr(0, slash);
  // Without a slash the whole text serves as id and path alike: "7" maps signal 7 to the variable
  // "7".
  std::string path = idPart;
  if (slash != std::string::npos) {
    const std::size_t pathStart = slash + 1;
    path = text.substr(pathStart, text.find('\n', pathStart) - pathStart);
  }
  const std::optional<long> id = leadingInteger(idPart);
  if (!id || *id < 0 || *id > static_cast<long>(UINT32_MAX)) {
    // Reported when the station initialises, the host's first chance to
    // hear of it.
    unreadableEntries_.push_back(text);
    return;
  }
  const auto signalId = static_cast<std::uint32_t>(*id);
  // Another text with the same id adds a further entry, even an identical one, so one signal can
  // feed several variables.
  signalMap_[signalId].emplace_back(path, signalId);
}

void OutputPS::onInitialize() {
  ProcessStation::onInitialize();
  failed_ = false;
  if (!connect(*this, driver_, server_, port_)) {
    failed_ = true;
    return;
  }
  for (const std::string& text : unreadableEntries_) {
    failed_ = true;
    report(*this, getName() + ": signalTypeMap entry '" + text + "' does not begin with a signal id.");
  }
  const zun::core::Port* input = inputPorts().empty() ? nullptr : &inputPorts()[0];
  // A bad mapping marks the station as failed but does not end the loop, so one initialisation
  // reports all of them.
  for (auto& [id, entries] : signalMap_) {
    const zun::core::Signal* signal = input ? input->getSignalByID(id) : nullptr;
    for (OutSignal& entry : entries) {
      if (signal == nullptr) {
        failed_ = true;
        report(*this, getName() + ": Kivo variable " + entry.path() + " is mapped to signal " + std::to_string(id) +
                          ", which is no input of this station.");
        continue;
      }
      // Looked up before the station's lock is taken: the two locks are
      // never held together.
      const ::kivo::ga::client::Symbol* symbol = driver_.find(entry.path());
      if (symbol == nullptr) {
        failed_ = true;
        report(*this, "Kivo variable " + entry.path() + " not defined.");
        continue;
      }
      Pt::System::MutexLock lock(mutex_);
      entry.resolve(*symbol, signal->physMin(), signal->physMax());
    }
  }
}

void OutputPS::onUpdateDataValue(unsigned count, unsigned sourceIndex, zun::core::Port* port,
                                 const unsigned char* data) {
  if (failed_ || count == 0) return;
  // Samples lie back to back: with count 3 and 10 bytes per sample the newest starts at byte 20. A
  // count of 0 has to be ruled out first, as count - 1 would wrap around.
  const unsigned char* newest = data + port->sourceDataSize(sourceIndex) * (count - 1);
  const std::vector<zun::core::Signal*>& signals = port->signals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // A port can take signals from several sources, while data holds samples of this one only.
    if (port->sourceOfSignal(i) != sourceIndex) continue;
    const auto entries = signalMap_.find(signals[i]->signalID());
    if (entries == signalMap_.end()) continue;
    const double value =
        signals[i]->scaleValue(newest + port->signalOffsetInSource(sourceIndex, port->signalIndexInSource(i)));
    // The value is scaled before the lock is taken, so the writer waits only while the signal's
    // entries are encoded.
    Pt::System::MutexLock lock(mutex_);
    for (OutSignal& entry : entries->second) entry.encode(value);
  }
}

void OutputPS::onStart() {
  ProcessStation::onStart();
  if (failed_) return;
  // Set before the thread starts; otherwise its loop could find the flag still false and end at
  // once.
  running_ = true;
  writerFailed_ = false;
  writer_ = std::make_unique<Pt::System::AttachedThread>(*this, &OutputPS::writeVariables);
  writer_->start();
}

bool OutputPS::writePass(std::vector<unsigned char>& bytes) {
  bool written = true;
  // The map itself is walked without the lock, which covers only the encoded bytes, so mappings
  // must not be added while the writer runs.
  for (auto& [id, entries] : signalMap_) {
    for (const OutSignal& entry : entries) {
      {
        Pt::System::MutexLock lock(mutex_);
        // Copied so that the driver call runs outside the lock and a slow write does not hold up
        // host updates. The caller's buffer is reused, which keeps its capacity from entry to
        // entry.
        bytes = entry.encoded();
      }
      if (bytes.empty()) continue;  // a type nothing is encoded for
      if (driver_.write(entry.memorySection(), entry.offset(), bytes.data(),
                        static_cast<std::uint32_t>(bytes.size())) == 0) {
        written = false;
        report(*this, getName() + ": Write variable " + entry.path() + " failed.");
        break;  // the rest of this id's list; the pass goes on
      }
    }
  }
  return written;
}

void OutputPS::writeVariables() {
  std::vector<unsigned char> bytes;
  try {
    while (running_) {
      // One failed write ends the loop after the pass; writing resumes only with the next onStart.
      if (!writePass(bytes)) {
        running_ = false;
        writerFailed_ = true;
        break;
      }
      Pt::System::Thread::sleep(kPollPauseMs);
    }
  } catch (const std::exception& e) {
    running_ = false;
    writerFailed_ = true;
    report(*this, getName() + ": Writing variables stopped: " + e.what());
  }
}

void OutputPS::onStop() {
  ProcessStation::onStop();
  if (failed_) return;
  // Noted now because stopThread resets the pointer.
  const bool writing = writer_ != nullptr;
  stopThread(running_, writer_);
  // Values handed over since the writer's last pass would be lost: one
  // more pass delivers them, unless writing had already failed.
  if (writing && !writerFailed_) {
    std::vector<unsigned char> bytes;
    try {
      // The writer has been joined, so this pass on the calling thread does not overlap with one
      // of its own. The result is not needed: writePass has already reported a failed write.
      writePass(bytes);
    } catch (const std::exception& e) {
      report(*this, getName() + ": Writing variables stopped: " + e.what());
    }
  }
}

void OutputPS::onDeinitialize() {
  ProcessStation::onDeinitialize();
  driver_.close();
}

}  // namespace zun::kivo
