#include "Generators.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace zun::core {

Generator constantGenerator(double value) {
  return [value](std::uint64_t, double) { return value; };
}

Generator stepGenerator(double before, double after, double at) {
  return [=](std::uint64_t, double time) { return time < at ? before : after; };
}

Generator rampGenerator(double start, double slope) {
  return [=](std::uint64_t, double time) { return start + slope * time; };
}

Generator sineGenerator(double amplitude, double frequency, double offset, double phase) {
  return [=](std::uint64_t, double time) {
    return offset + amplitude * std::sin(2.0 * std::numbers::pi * frequency * time + phase);
  };
}

namespace {

std::string_view field(std::string_view line, unsigned column) {
  for (unsigned i = 0; i < column; ++i) {
    const std::size_t cut = line.find_first_of(",;");
    if (cut == std::string_view::npos) return {};
    line.remove_prefix(cut + 1);
  }
  return line.substr(0, line.find_first_of(",;"));
}

bool parseNumber(std::string_view text, double& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Generator csvGenerator(const std::string& file, unsigned column) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  auto values = std::make_shared<std::vector<double>>();
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    double value = 0.0;
    if (parseNumber(field(line, column), value)) {
      values->push_back(value);
    } else if (number != 1) {
      throw std::runtime_error(file + " line " + std::to_string(number) + ": column " + std::to_string(column) +
                               " is no number");
    }
  }
  if (values->empty()) throw std::runtime_error(file + ": no values");
  return [values](std::uint64_t sample, double) {
    return (*values)[std::min<std::uint64_t>(sample, values->size() - 1)];
  };
}

}  // namespace zun::core
