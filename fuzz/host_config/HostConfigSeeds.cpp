// Writes the generated part of the seed corpus of the host configuration
// fuzz target into the directory given as the only argument: one
// configuration per generator, and the nesting limit from both sides.
#include "../SeedFiles.h"

#include <iostream>
#include <string>

namespace {

std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string withGenerator(const std::string& generator) {
  return R"({"eventRate": 20, "realTime": false, "signals": [{"id": 1, "name": "in", "type": "DOUBLE",
  "rate": 20, "min": -10, "max": 10, "generator": )" +
         generator + "}]}";
}

std::string nested(std::size_t depth) {
  return R"({"properties": {"A": "1"}, "signals": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const kivo::fuzz::Seeds seeds = {
      {"constant", bytes(withGenerator(R"({"type": "constant", "value": 2.5})"))},
      {"step", bytes(withGenerator(R"({"type": "step", "before": -1, "after": 3, "at": 0.1})"))},
      {"ramp", bytes(withGenerator(R"({"type": "ramp", "start": 1, "slope": 20})"))},
      {"sine", bytes(withGenerator(R"({"type": "sine", "amplitude": 2, "frequency": 5, "offset": 1, "phase": 0})"))},
      {"csv", bytes(withGenerator(R"({"type": "csv", "file": "values.csv", "column": 1})"))},
      {"deepest", bytes(nested(64))},
      {"too-deep", bytes(nested(65))},
  };
  return kivo::fuzz::writeSeeds(argv[1], seeds);
}
