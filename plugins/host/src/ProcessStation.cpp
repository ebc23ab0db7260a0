#include <zun/core/ProcessStation.h>

#include <zun/core/Signal.h>

#include "StationHost.h"

namespace zun::core {

ProcessStation::ProcessStation() = default;
ProcessStation::~ProcessStation() = default;

bool ProcessStation::addObject(Object* child) { return dynamic_cast<Signal*>(child) != nullptr; }
void ProcessStation::onInitInstance() {}
void ProcessStation::onExitInstance() {}
void ProcessStation::onUpdateDataValue(unsigned, unsigned, Port*, const unsigned char*) {}
bool ProcessStation::isSynchronizedPS() const { return false; }
void ProcessStation::onInitialize() {}
void ProcessStation::onStart() {}
void ProcessStation::onStop() {}
void ProcessStation::onDeinitialize() {}
unsigned ProcessStation::psType() const { return 0; }

std::vector<Signal*> ProcessStation::onGetSignalList() {
  std::vector<Signal*> list;
  for (const Port& port : outputPorts_) list.insert(list.end(), port.signals().begin(), port.signals().end());
  return list;
}

std::string ProcessStation::replaceProperties(const std::string& text) const {
  return host_ ? host_->replaceProperties(text) : text;
}

bool ProcessStation::sendMessage(const Message& message) { return host_ && host_->post(message); }

void ProcessStation::attachHost(StationHost* host, std::string name) {
  host_ = host;
  name_ = std::move(name);
}

}  // namespace zun::core
