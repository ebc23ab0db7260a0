#include <kivo/host/Service.h>

#include <kivo/host/ServiceType.h>

#include <stdexcept>

namespace kivo::host {

Service::~Service() = default;
void Service::stopping(Controller&) {}
void Service::message(Controller&, const vm::MessageEvent&) {}

void ServiceSettings::add(const std::string& option, std::string value) { values_[option].push_back(std::move(value)); }

bool ServiceSettings::has(const std::string& option) const {
  const auto it = values_.find(option);
  return it != values_.end() && !it->second.empty();
}

const std::vector<std::string>& ServiceSettings::values(const std::string& option) const {
  static const std::vector<std::string> kNone;
  const auto it = values_.find(option);
  return it == values_.end() ? kNone : it->second;
}

const std::string& ServiceSettings::value(const std::string& option) const {
  const auto& all = values(option);
  if (all.empty()) throw std::out_of_range("no value for --" + option);
  return all.back();
}

std::string Service::changeRefusal(Controller&) const {
  return "a service that runs cannot follow an application change";
}

std::string Service::prepareChange(Controller&, const ChangeCandidate&) { return {}; }

void Service::applicationChanging(Controller&) {}

void Service::applicationChanged(Controller&) {}

}  // namespace kivo::host
