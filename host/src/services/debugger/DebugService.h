#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <Pt/Net/Endpoint.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kivo::vm {
class Debugger;
}

namespace kivo::host {

/// Runs every program under a debugger server of its own: the first on the
/// given port, the next ones on the ports after it (each on a free port
/// when the port is 0). Each cycle runs through Debugger::executeProgram;
/// a stop lets a program standing at a breakpoint go, and the servers close
/// after the tasks have stopped.
class KIVO_HOST_API DebugService final : public Service {
public:
  explicit DebugService(Pt::Net::Endpoint endpoint);
  ~DebugService() override;

  void start(Controller& controller) override;
  void stopping(Controller& controller) override;
  void stop(Controller& controller) override;

  /// The ports listened on, in program order (while started).
  std::vector<std::uint16_t> ports() const;

private:
  Pt::Net::Endpoint endpoint_;
  std::vector<std::unique_ptr<vm::Debugger>> debuggers_;
};

/// --debug HOST:PORT.
KIVO_HOST_API ServiceType debugServiceType();

}  // namespace kivo::host
