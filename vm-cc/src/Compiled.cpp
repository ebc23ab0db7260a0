#include <kivo/native/Compiled.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace kivo::native {

namespace {

// " in 'POU' line N", the place every error of compiled code ends with.
std::string where(Site site) {
  return std::string(" in '") + (site.pou != nullptr ? site.pou : "") + "' line " + std::to_string(site.line);
}

template <class Integer>
[[noreturn]] void indexError(Site site, Integer index, std::int32_t lower, std::int32_t upper) {
  throw std::runtime_error("Runtime error R1031: Array index " + std::to_string(index) + " outside " +
                           std::to_string(lower) + ".." + std::to_string(upper) + where(site));
}

template <class Integer>
[[noreturn]] void subrangeError(Site site, Integer value, Integer lower, Integer upper) {
  throw std::runtime_error("Runtime error R1033: Value " + std::to_string(value) + " outside the subrange " +
                           std::to_string(lower) + ".." + std::to_string(upper) + where(site));
}

}  // namespace

void throwIndexError(Site site, std::int64_t index, std::int32_t lower, std::int32_t upper) {
  indexError(site, index, lower, upper);
}

void throwIndexError(Site site, std::uint64_t index, std::int32_t lower, std::int32_t upper) {
  indexError(site, index, lower, upper);
}

void throwDivisionByZero(Site site) {
  throw std::runtime_error("Runtime error R1032: Division by zero" + where(site));
}

void throwModByZero(Site site) {
  throw std::runtime_error("Runtime error R1032: MOD by zero" + where(site));
}

void throwSubrangeError(Site site, std::int64_t value, std::int64_t lower, std::int64_t upper) {
  subrangeError(site, value, lower, upper);
}

void throwSubrangeError(Site site, std::uint64_t value, std::uint64_t lower, std::uint64_t upper) {
  subrangeError(site, value, lower, upper);
}

void throwStackOverflow(Site site, char const* callee) {
  throw std::runtime_error(std::string("Runtime error R1034: Stack overflow calling '") +
                           (callee != nullptr ? callee : "") + "'" + where(site));
}

void throwConversionError(Site site, char const* text, std::size_t size, char const* type) {
  std::string shown(text, size < 40 ? size : 40);
  if (size > 40) shown += "...";
  throw std::runtime_error("Runtime error R1035: '" + shown + "' is not " + (type != nullptr ? type : "") + where(site));
}

void throwTextRangeError(Site site, char const* function, char const* what, std::int64_t value, std::int64_t lower,
                         std::int64_t upper) {
  throw std::runtime_error("Runtime error R1036: " + std::string(function) + " " + what + " " + std::to_string(value) +
                           " outside " + std::to_string(lower) + ".." + std::to_string(upper) + where(site));
}

void throwSelectorError(Site site, std::int64_t k, std::int64_t count) {
  throw std::runtime_error("Runtime error R1037: MUX selector " + std::to_string(k) + " outside 0.." +
                           std::to_string(count - 1) + where(site));
}

void throwBcdError(Site site, std::uint64_t value) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "16#%llX", static_cast<unsigned long long>(value));
  throw std::runtime_error(std::string("Runtime error R1038: ") + hex + " is not a BCD value" + where(site));
}

void throwBcdRangeError(Site site, std::int64_t value) {
  throw std::runtime_error("Runtime error R1038: " + std::to_string(value) + " has no BCD form of that width" +
                           where(site));
}

void throwConversionRangeError(Site site, char const* value, char const* type, char const* range) {
  throw std::runtime_error(std::string("Runtime error R1039: ") + (value != nullptr ? value : "") +
                           " is outside the " + (type != nullptr ? type : "") + " range " +
                           (range != nullptr ? range : "") + where(site));
}

}  // namespace kivo::native
