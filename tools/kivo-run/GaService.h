#pragma once

#include "Host.h"

#include <Pt/Net/Endpoint.h>

#include <memory>

namespace kivo::ga::server {
class GaServer;
}

namespace kivo::run {

class HostDevice;

/// Serves the running application to remote access clients (--serve):
/// the server starts with the host's services and stops before the
/// programs go. Start and stop requests pause and resume the tasks.
class GaService final : public HostService {
public:
  explicit GaService(Pt::Net::Endpoint endpoint);
  ~GaService() override;

  /// Starts the server; prints where it listens, and a warning when that
  /// can be reached from other machines. Throws when it cannot listen.
  void start(Host& host) override;
  void stopping(Host& host) override;
  void stop(Host& host) override;

private:
  Pt::Net::Endpoint endpoint_;
  std::unique_ptr<HostDevice> device_;
  std::unique_ptr<ga::server::GaServer> server_;
};

}  // namespace kivo::run
