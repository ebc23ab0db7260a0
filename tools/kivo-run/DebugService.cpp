#include "DebugService.h"

#include <kivo/vm/Debugger.h>
#include <kivo/vm/VirtualMachine.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace kivo::run {

DebugEndpoint DebugEndpoint::parse(const std::string& text) {
  DebugEndpoint e;
  std::string port = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(']') != std::string::npos && colon < text.find(']'))
    throw std::invalid_argument("expected [HOST]:PORT, not " + text);
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty()) e.host = host;
    port = text.substr(colon + 1);
  }
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (port.empty() || used != port.size() || value > 65535)
    throw std::invalid_argument("not a port: " + port);
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

bool DebugEndpoint::isLoopback() const {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

DebugService::DebugService(DebugEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

DebugService::~DebugService() = default;

void DebugService::start(Host& host) {
  if (!endpoint_.isLoopback())
    host.err() << "kivo-run: warning: the debugger listens on " << endpoint_.host
               << ", which other machines can reach; its protocol has no authentication" << std::endl;
  const auto& programs = host.programs();
  if (endpoint_.port != 0 && endpoint_.port + programs.size() - 1 > 65535)
    throw std::runtime_error("--debug: not enough ports after " + std::to_string(endpoint_.port) + " for " +
                             std::to_string(programs.size()) + " programs");
  for (const auto& program : programs) {
    auto debugger = std::make_unique<vm::Debugger>(program->machine());
    const std::uint16_t port =
        endpoint_.port == 0 ? 0 : static_cast<std::uint16_t>(endpoint_.port + program->index());
    try {
      debugger->setup(endpoint_.host, port);
    } catch (const std::exception& e) {
      throw std::runtime_error("--debug: cannot listen on " + endpoint_.host + ":" + std::to_string(port) + ": " +
                               e.what());
    }
    debugger->start(program->instance());
    vm::Debugger* raw = debugger.get();
    program->setCycleBody([raw](HostProgram&) { raw->executeProgram(); });
    host.out() << "kivo-run: debugger of program " << program->name() << " on port " << debugger->port()
               << std::endl;
    debuggers_.push_back(std::move(debugger));
  }
}

void DebugService::stopping(Host&) {
  // A program standing at a breakpoint would keep its task from stopping.
  for (auto& debugger : debuggers_) debugger->release();
}

void DebugService::stop(Host&) {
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

}  // namespace kivo::run
