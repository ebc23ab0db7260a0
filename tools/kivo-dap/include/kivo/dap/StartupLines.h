#pragma once

// What a starting kivo-run says about the ports it listens on:
//   "APP: debugger of program Main on port 40123"   (standard output)
//   "APP: remote access on 127.0.0.1:40125"         (standard error)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dap {

struct RuntimePorts {
  struct Program {
    std::string name;
    std::uint16_t port = 0;
  };
  std::vector<Program> debuggers;  // in the order announced
  std::optional<std::uint16_t> serve;
};

/// Takes in one line of kivo-run's output (without its newline); true when
/// it announced a port, which is then in ports. Other lines, and ports out
/// of range, leave ports as they were.
bool readStartupLine(std::string_view line, RuntimePorts& ports);

}  // namespace kivo::dap
