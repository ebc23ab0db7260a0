#include "ConfigFile.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kivo::run {

namespace {

std::string scalarText(const std::string& key, const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  throw CLI::ConfigError("--config: \"" + key + "\" must be a text, a number, a boolean or an array of them");
}

}  // namespace

std::vector<CLI::ConfigItem> ConfigFile::from_config(std::istream& input) const {
  input >> std::ws;
  if (input.peek() != '{') return CLI::ConfigTOML::from_config(input);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(input);
  } catch (const nlohmann::json::parse_error& e) {
    throw CLI::ConfigError(std::string("--config: not valid JSON: ") + e.what());
  }
  std::vector<CLI::ConfigItem> items;
  for (const auto& [key, value] : document.items()) {
    CLI::ConfigItem item;
    item.name = key;
    if (value.is_array()) {
      for (const auto& element : value) item.inputs.push_back(scalarText(key, element));
    } else {
      item.inputs.push_back(scalarText(key, value));
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kivo::run
