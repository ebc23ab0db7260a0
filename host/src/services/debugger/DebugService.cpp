#include "DebugService.h"

#include <kivo/host/Controller.h>
#include <kivo/vm/Debugger.h>
#include <kivo/vm/VirtualMachine.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace kivo::host {

DebugService::DebugService(Pt::Net::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

DebugService::~DebugService() = default;

void DebugService::start(Controller& controller) {
  if (!endpoint_.isLoopback())
    controller.err() << controller.options().name << ": warning: the debugger listens on " << endpoint_.host()
               << ", which other machines can reach; its protocol has no authentication" << std::endl;
  const auto& programs = controller.programs();
  if (endpoint_.port() != 0 && endpoint_.port() + programs.size() - 1 > 65535)
    throw std::runtime_error("--debug: not enough ports after " + std::to_string(endpoint_.port()) + " for " +
                             std::to_string(programs.size()) + " programs");
  for (const auto& program : programs) {
    auto debugger = std::make_unique<vm::Debugger>(program->machine());
    const std::uint16_t port =
        endpoint_.port() == 0 ? 0 : static_cast<std::uint16_t>(endpoint_.port() + program->index());
    try {
      debugger->setup(endpoint_.host(), port);
    } catch (const std::exception& e) {
      throw std::runtime_error("--debug: cannot listen on " + endpoint_.host() + ":" + std::to_string(port) + ": " +
                               e.what());
    }
    debugger->start(program->instance());
    vm::Debugger* raw = debugger.get();
    program->setCycleBody([raw](HostedProgram&) { raw->executeProgram(); });
    controller.out() << controller.options().name << ": debugger of program " << program->name() << " on port " << debugger->port()
               << std::endl;
    debuggers_.push_back(std::move(debugger));
  }
}

void DebugService::stopping(Controller&) {
  // A program standing at a breakpoint would keep its task from stopping.
  for (auto& debugger : debuggers_) debugger->release();
}

void DebugService::stop(Controller&) {
  for (auto& debugger : debuggers_) {
    debugger->stop();
    debugger->close();
  }
  debuggers_.clear();
}

std::vector<std::uint16_t> DebugService::ports() const {
  std::vector<std::uint16_t> out;
  for (const auto& d : debuggers_) out.push_back(d->port());
  return out;
}

ServiceType debugServiceType() {
  ServiceType type;
  type.name = "debugger";
  type.options = {{"debug", "HOST:PORT",
                   "run every program under a debugger server on HOST:PORT (default host 127.0.0.1; the next "
                   "programs on the ports after it; port 0 picks free ports)",
                   false, "", [](const std::string& text) { Pt::Net::Endpoint::parse(text); }}};
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("debug")) return nullptr;
    return std::make_unique<DebugService>(Pt::Net::Endpoint::parse(settings.value("debug")));
  };
  return type;
}

}  // namespace kivo::host
