#pragma once

#include <CLI/CLI.hpp>

#include <istream>
#include <vector>

namespace kivo::run {

/// Reads kivo-run's settings from a file for --config: a JSON object whose
/// keys are the long options without dashes ("period": "1ms", "watch":
/// ["Main.cycle", ".startCount"], "image": "app.kvu") or, for a file that
/// does not start with '{', TOML as CLI11 reads it. Numbers and booleans
/// stand for their text; an array gives a repeatable option its values.
/// Malformed JSON, nested objects and nulls are errors naming the key.
class ConfigFile : public CLI::ConfigTOML {
public:
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;
};

}  // namespace kivo::run
