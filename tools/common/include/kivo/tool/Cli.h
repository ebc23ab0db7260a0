#pragma once

// The command-line habits every tool of the kit shares: --version, one line
// on standard error for a bad command line and the tool's documented exit
// code for it, and number checks that say what they want in words.
#include <kivo/tool/Version.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <iostream>
#include <string>

namespace kivo::tool {

/// Adds --version, which prints "TOOL VERSION" and exits with 0.
inline void addVersion(CLI::App& app, const std::string& tool) {
  app.set_version_flag("--version", tool + ' ' + kVersion, "print the version and exit");
}

/// Parses the command line. Returns -1 when the tool goes on; otherwise the
/// code to exit with: 0 after --help or --version (printed on standard
/// output), usageCode after a bad command line, said in one line
/// "TOOL: what" on standard error.
inline int parse(CLI::App& app, const std::string& tool, int argc, char** argv, int usageCode) {
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << tool << ": " << e.what() << " (see --help)" << std::endl;
    return usageCode;
  }
}

/// A number above 0 ("must be a positive number" otherwise).
inline CLI::Validator positiveNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
          return "must be a positive number, not " + text;
        return {};
      },
      "POSITIVE");
}

/// A number of 0 or above ("must not be negative" otherwise).
inline CLI::Validator nonNegativeNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
          return "must be a number of 0 or more, not " + text;
        return {};
      },
      "NUMBER");
}

}  // namespace kivo::tool
