#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <Pt/Net/Endpoint.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::vm {
class Debugger;
class VirtualMachine;
}  // namespace kivo::vm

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

  /// Follows an application change, refused while a program stands at a
  /// breakpoint. Each program the new application still has keeps its
  /// debugger, its port, the tool's connection and the breakpoints and
  /// tracepoints whose POU and line the new application's source map still
  /// holds as a statement; the others are dropped, each named on the error
  /// stream. The connected tool is told that its program runs new code and
  /// which of its points were dropped. A program that came with the change
  /// runs without a debugger; the tool of one that went is told so before
  /// its debugger is closed. A change that was refused after all changes
  /// nothing here.
  std::string changeRefusal(Controller& controller) const override;
  void applicationChanged(Controller& controller) override;

  /// The ports listened on, in program order (while started).
  std::vector<std::uint16_t> ports() const;

private:
  struct Served {
    std::string program;
    std::unique_ptr<vm::Debugger> debugger;
    vm::VirtualMachine* machine;
  };

  Pt::Net::Endpoint endpoint_;
  std::vector<Served> debuggers_;
};

/// --debug HOST:PORT.
KIVO_HOST_API ServiceType debugServiceType();

}  // namespace kivo::host
