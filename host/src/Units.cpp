#include <kivo/host/Units.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kivo::host {

namespace {

[[noreturn]] void bad(const char* what, const std::string& text) {
  throw std::invalid_argument(std::string("not a valid ") + what + ": '" + text + "'");
}

/// Splits "12.5ms" into the number and the unit text after it.
std::pair<double, std::string_view> splitNumber(const std::string& text, bool allowFraction, const char* what) {
  const char* first = text.data();
  const char* last = first + text.size();
  const char* end = first;
  while (end != last && ((*end >= '0' && *end <= '9') || (allowFraction && *end == '.'))) ++end;
  if (end == first) bad(what, text);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) bad(what, text);
  return {value, std::string_view(end, static_cast<std::size_t>(last - end))};
}

}  // namespace

std::chrono::nanoseconds parseDuration(const std::string& text, std::chrono::nanoseconds bareUnit) {
  using namespace std::chrono;
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 6> kUnits{{
      {"ns", 1},
      {"us", 1000},
      {"ms", 1000000},
      {"s", 1000000000},
      {"min", 60000000000},
      {"h", 3600000000000},
  }};
  const auto [number, unitText] = splitNumber(text, true, "duration");
  double unit = static_cast<double>(bareUnit.count());
  if (!unitText.empty()) {
    bool known = false;
    for (const auto& [name, ns] : kUnits)
      if (unitText == name) {
        unit = static_cast<double>(ns);
        known = true;
      }
    if (!known) bad("duration", text);
  }
  const double ns = std::round(number * unit);
  if (ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) bad("duration", text);
  return nanoseconds(static_cast<std::int64_t>(ns));
}

std::uint64_t parseSize(const std::string& text) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 7> kUnits{{
      {"B", 1},
      {"kB", 1000},
      {"MB", 1000000},
      {"GB", 1000000000},
      {"KiB", 1024},
      {"MiB", 1024 * 1024},
      {"GiB", 1024 * 1024 * 1024},
  }};
  const char* first = text.data();
  const char* last = first + text.size();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end == first) bad("size", text);
  const std::string_view unitText(end, static_cast<std::size_t>(last - end));
  std::uint64_t unit = 1;
  if (!unitText.empty()) {
    bool known = false;
    for (const auto& [name, bytes] : kUnits)
      if (unitText == name) {
        unit = bytes;
        known = true;
      }
    if (!known) bad("size", text);
  }
  if (value > std::numeric_limits<std::uint64_t>::max() / unit) bad("size", text);
  return value * unit;
}

std::chrono::nanoseconds checkDuration(const std::string& text, std::chrono::nanoseconds bareUnit,
                                       std::chrono::nanoseconds minimum) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::milliseconds(INT32_MAX);
  const auto value = parseDuration(text, bareUnit);
  if (value < minimum) throw std::invalid_argument("too short: '" + text + "'");
  if (value > kLongest) throw std::invalid_argument("too long: '" + text + "'");
  return value;
}

}  // namespace kivo::host
