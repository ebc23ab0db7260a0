#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <Pt/Net/Endpoint.h>
#include <Pt/Net/ServerLimits.h>

#include <memory>
#include <string>

namespace kivo::ga::server {
class GaServer;
}

namespace kivo::host {

class ControllerDevice;

/// Serves the running application to remote access clients (--serve):
/// the server starts with the host's services and stops after the tasks,
/// before the programs go. Start and stop requests resume and pause the
/// tasks. At most maxClients clients are served at once; idle ones are
/// closed after a minute.
class KIVO_HOST_API GaService final : public Service {
public:
  explicit GaService(Pt::Net::Endpoint endpoint, int maxClients = Pt::Net::ServerLimits::kDefaultMaxConnections);
  ~GaService() override;

  /// Starts the server; prints where it listens, and a warning when that
  /// can be reached from other machines. Throws when it cannot listen.
  void start(Controller& controller) override;
  /// Only here, once the tasks have stopped: a client's stop request that
  /// waits for a program standing at a breakpoint must not hold up the
  /// services that release it.
  void stop(Controller& controller) override;
  /// Follows an application change: the clients stay connected, their
  /// requests wait while the change switches, and then the memories, the
  /// program list and the image served are the new application's. A
  /// client learns the new variables by downloading the image again.
  std::string changeRefusal(Controller& controller) const override;
  void applicationChanging(Controller& controller) override;
  void applicationChanged(Controller& controller) override;

private:
  Pt::Net::Endpoint endpoint_;
  int maxClients_;
  std::unique_ptr<ControllerDevice> device_;
  std::unique_ptr<ga::server::GaServer> server_;
};

/// --serve HOST:PORT and --serve-max-clients N.
KIVO_HOST_API ServiceType remoteAccessServiceType();

}  // namespace kivo::host
