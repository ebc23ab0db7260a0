#include "GaService.h"

#include <kivo/host/Controller.h>

#include "TaskStatisticsBlock.h"

#include <kivo/ga/server/Device.h>
#include <kivo/ga/server/GaServer.h>

#include <charconv>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::host {

/// The controller as the remote access server sees it.
class ControllerDevice final : public ga::server::Device {
public:
  static constexpr std::chrono::milliseconds kCycleWait{500};

  explicit ControllerDevice(Controller& controller) : controller_(controller) { refresh(); }

  /// Takes the controller's programs anew, after an application change.
  void refresh() {
    programs_.clear();
    for (const auto& program : controller_.programs()) programs_.push_back(&program->instance());
    // Read-only: its variables take no writes.
    programs_.push_back(&controller_.taskStatistics());
  }

  vm::Unit& unit() override { return controller_.unit(); }
  std::span<const unsigned char> image() const override { return controller_.imageBytes(); }
  const std::vector<vm::ProgramInfo*>& programs() const override { return programs_; }
  bool start() override {
    controller_.resumeTasks();
    return true;
  }
  bool stop() override {
    // A program standing at a breakpoint does not end its cycle: the pause
    // holds anyway, and the server goes on answering the other clients.
    controller_.pauseTasks(std::chrono::milliseconds(500));
    return true;
  }
  bool isRunning() const override { return !controller_.tasksPaused(); }
  // Between two cycles: the cycle lock first, then the instance's, as the
  // task takes them. A program that keeps its cycle (standing at a
  // breakpoint) is refused rather than stalling every client.
  bool lockProgram(std::size_t n) override KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (n == controller_.programs().size()) {
      controller_.taskStatistics().lock();  // and fresh
      return true;
    }
    HostedProgram& program = *controller_.programs()[n];
    if (!program.cycleLock().try_lock_for(kCycleWait)) return false;
    program.instance().mutex().lock();
    return true;
  }
  void unlockProgram(std::size_t n) noexcept override KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (n == controller_.programs().size()) return controller_.taskStatistics().unlock();
    HostedProgram& program = *controller_.programs()[n];
    program.instance().mutex().unlockNoThrow();
    program.cycleLock().unlock();
  }

private:
  Controller& controller_;
  std::vector<vm::ProgramInfo*> programs_;
};

namespace {

constexpr int kMostClients = 4096;

int parseMaxClients(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMostClients)
    throw std::invalid_argument("--serve-max-clients takes a number from 1 to " + std::to_string(kMostClients) +
                                ", not '" + text + "'");
  return value;
}

}  // namespace

GaService::GaService(Pt::Net::Endpoint endpoint, int maxClients) : endpoint_(std::move(endpoint)), maxClients_(maxClients) {}

GaService::~GaService() = default;

void GaService::start(Controller& controller) {
  device_ = std::make_unique<ControllerDevice>(controller);
  Pt::Net::ServerLimits limits = ga::server::GaServer::defaultLimits();
  limits.maxConnections = maxClients_;
  server_ = std::make_unique<ga::server::GaServer>(*device_, limits);
  server_->start(endpoint_);
  const Pt::Net::Endpoint bound = server_->localEndpoint();
  if (!endpoint_.isLoopback()) {
    controller.err() << controller.options().name << ": warning: remote access on " << bound.toString()
               << " has no authentication: whoever reaches it can read and write the application's memory "
                  "and stop it"
               << std::endl;
  }
  controller.err() << controller.options().name << ": remote access on " << bound.toString() << std::endl;
}

std::string GaService::changeRefusal(Controller&) const { return {}; }

void GaService::applicationChanging(Controller&) {
  if (server_) server_->deviceChanging();
}

void GaService::applicationChanged(Controller&) {
  if (!server_) return;
  device_->refresh();
  server_->deviceChanged();
}

void GaService::stop(Controller&) {
  server_.reset();
  device_.reset();
}

ServiceType remoteAccessServiceType() {
  ServiceType type;
  type.name = "remote-access";
  type.options = {{"serve", "HOST:PORT",
                   "serve remote access on HOST:PORT (default host 127.0.0.1; the protocol has no authentication)",
                   false, "", [](const std::string& text) { Pt::Net::Endpoint::parse(text); }},
                  {"serve-max-clients", "N",
                   "remote access clients served at once; one more is disconnected as it comes", false,
                   std::to_string(Pt::Net::ServerLimits::kDefaultMaxConnections),
                   [](const std::string& text) { parseMaxClients(text); }}};
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("serve")) return nullptr;
    return std::make_unique<GaService>(Pt::Net::Endpoint::parse(settings.value("serve")),
                                       settings.has("serve-max-clients")
                                           ? parseMaxClients(settings.value("serve-max-clients"))
                                           : Pt::Net::ServerLimits::kDefaultMaxConnections);
  };
  return type;
}

}  // namespace kivo::host
