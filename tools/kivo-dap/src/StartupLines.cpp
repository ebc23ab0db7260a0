#include <kivo/dap/StartupLines.h>

#include <charconv>

namespace kivo::dap {

namespace {

std::optional<std::uint16_t> portAt(std::string_view digits) {
  unsigned value = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool readStartupLine(std::string_view line, RuntimePorts& ports) {
  constexpr std::string_view kDebugger = ": debugger of program ";
  constexpr std::string_view kOnPort = " on port ";
  constexpr std::string_view kServe = ": remote access on ";
  if (const std::size_t at = line.find(kDebugger); at != std::string_view::npos) {
    const std::string_view rest = line.substr(at + kDebugger.size());
    const std::size_t on = rest.rfind(kOnPort);
    if (on == std::string_view::npos || on == 0) return false;
    const auto port = portAt(rest.substr(on + kOnPort.size()));
    if (!port) return false;
    ports.debuggers.push_back({std::string(rest.substr(0, on)), *port});
    return true;
  }
  if (const std::size_t at = line.find(kServe); at != std::string_view::npos) {
    const std::string_view rest = line.substr(at + kServe.size());
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    const auto port = portAt(rest.substr(colon + 1));
    if (!port) return false;
    ports.serve = *port;
    return true;
  }
  return false;
}

}  // namespace kivo::dap
