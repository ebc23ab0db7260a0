/*
 * Opens a station's connection from its server and port texts, which may hold host properties and
 * are therefore expanded before the port is parsed and range-checked.
 */
#include "Station.h"

#include "Driver.h"
#include "Text.h"

namespace zun::kivo {

std::optional<int> portNumber(const std::string& text) {
  const std::optional<long> number = leadingInteger(text);
  if (!number || *number < 0 || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

bool connect(zun::core::ProcessStation& station, Driver& driver, const std::string& server, const std::string& port) {
  const std::string host = station.replaceProperties(server);
  const std::string service = station.replaceProperties(port);
  const std::optional<int> number = portNumber(service);
  // A port text without a usable number skips the open and ends in the same message as a failed
  // connection.
  if (number && driver.open(host, *number)) return true;
  report(station, station.getName() + ": Connecting to " + host + ":" + service + " failed!");
  return false;
}

}  // namespace zun::kivo
