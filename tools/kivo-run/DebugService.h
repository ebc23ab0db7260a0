#pragma once

#include "Host.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kivo::vm {
class Debugger;
}

namespace kivo::run {

/// Where --debug listens: HOST:PORT, [IPv6]:PORT or a bare PORT (host
/// 127.0.0.1). Throws std::invalid_argument with a text for the user.
struct DebugEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;

  static DebugEndpoint parse(const std::string& text);
  /// True for addresses of this machine only (127.0.0.0/8, ::1, localhost).
  bool isLoopback() const;
};

/// Runs every program under a debugger server of its own: the first on the
/// given port, the next ones on the ports after it (each on a free port
/// when the port is 0). Each cycle runs through Debugger::executeProgram;
/// a stop lets a program standing at a breakpoint go, and the servers close
/// after the tasks have stopped.
class DebugService final : public HostService {
public:
  explicit DebugService(DebugEndpoint endpoint);
  ~DebugService() override;

  void start(Host& host) override;
  void stopping(Host& host) override;
  void stop(Host& host) override;

  /// The ports listened on, in program order (while started).
  std::vector<std::uint16_t> ports() const;

private:
  DebugEndpoint endpoint_;
  std::vector<std::unique_ptr<vm::Debugger>> debuggers_;
};

}  // namespace kivo::run
