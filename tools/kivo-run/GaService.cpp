#include "GaService.h"

#include <kivo/ga/server/Device.h>
#include <kivo/ga/server/GaServer.h>

#include <chrono>
#include <ostream>
#include <vector>

namespace kivo::run {

/// The host as the remote access server sees it.
class HostDevice final : public ga::server::Device {
public:
  static constexpr std::chrono::milliseconds kCycleWait{500};

  explicit HostDevice(Host& host) : host_(host) {
    for (const auto& program : host.programs()) programs_.push_back(&program->instance());
  }

  vm::Unit& unit() override { return host_.unit(); }
  std::span<const unsigned char> image() const override { return host_.imageBytes(); }
  const std::vector<vm::ProgramInfo*>& programs() const override { return programs_; }
  bool start() override {
    host_.resumeTasks();
    return true;
  }
  bool stop() override {
    // A program standing at a breakpoint does not end its cycle: the pause
    // holds anyway, and the server goes on answering the other clients.
    host_.pauseTasks(std::chrono::milliseconds(500));
    return true;
  }
  bool isRunning() const override { return !host_.tasksPaused(); }
  // Between two cycles: the cycle lock first, then the instance's, as the
  // task takes them. A program that keeps its cycle (standing at a
  // breakpoint) is refused rather than stalling every client.
  bool lockProgram(std::size_t n) override {
    HostProgram& program = *host_.programs()[n];
    if (!program.cycleLock().try_lock_for(kCycleWait)) return false;
    program.instance().mutex().lock();
    return true;
  }
  void unlockProgram(std::size_t n) noexcept override {
    HostProgram& program = *host_.programs()[n];
    program.instance().mutex().unlockNoThrow();
    program.cycleLock().unlock();
  }

private:
  Host& host_;
  std::vector<vm::ProgramInfo*> programs_;
};

GaService::GaService(Pt::Net::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

GaService::~GaService() = default;

void GaService::start(Host& host) {
  device_ = std::make_unique<HostDevice>(host);
  server_ = std::make_unique<ga::server::GaServer>(*device_);
  server_->start(endpoint_);
  const Pt::Net::Endpoint bound = server_->localEndpoint();
  if (!ga::server::GaServer::isLoopback(endpoint_.host())) {
    host.err() << "kivo-run: warning: remote access on " << bound.toString()
               << " has no authentication: whoever reaches it can read and write the application's memory "
                  "and stop it"
               << std::endl;
  }
  host.err() << "kivo-run: remote access on " << bound.toString() << std::endl;
}

void GaService::stop(Host&) {
  server_.reset();
  device_.reset();
}

}  // namespace kivo::run
