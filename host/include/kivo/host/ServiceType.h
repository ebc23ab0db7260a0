#pragma once

#include <kivo/host/Api.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo::host {

class Service;

/// One setting of a service as a command line offers it: --NAME VALUE.
struct ServiceOption {
  std::string name;       ///< the long option without dashes, e.g. "debug"
  std::string valueName;  ///< e.g. "HOST:PORT"
  std::string help;
  bool repeatable = false;
  /// Shown as the default and used when the option is not given; empty
  /// for none.
  std::string defaultValue;
  /// Throws std::invalid_argument with a text for the user when the value
  /// is malformed; null takes any value.
  std::function<void(const std::string&)> check;
};

/// The values given for the options of the services, by option name.
class KIVO_HOST_API ServiceSettings {
public:
  void add(const std::string& option, std::string value);
  bool has(const std::string& option) const;
  /// Every value given, in order; empty when none.
  const std::vector<std::string>& values(const std::string& option) const;
  /// The last value given; throws std::out_of_range when none.
  const std::string& value(const std::string& option) const;

private:
  std::map<std::string, std::vector<std::string>> values_;
};

/// A kind of service the library offers, and how to make one from the
/// settings.
struct ServiceType {
  std::string name;
  std::vector<ServiceOption> options;
  /// The service for the settings, or null when they do not ask for it.
  /// Values have passed their options' checks; defaults are filled in.
  /// Throws std::invalid_argument when the settings contradict each other.
  std::function<std::unique_ptr<Service>(const ServiceSettings&)> create;
};

/// Every service of the library, in the order a controller adds them (and
/// so starts them; they stop in the reverse order).
KIVO_HOST_API const std::vector<ServiceType>& serviceTypes();

}  // namespace kivo::host
