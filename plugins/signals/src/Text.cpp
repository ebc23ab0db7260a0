/*
 * Reads numbers out of property texts, passing the C locale explicitly so that the process's
 * locale cannot change the decimal point.
 */
#include "Text.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace zun::kivo {

namespace {

// Coefficient and port texts are written with a decimal point whatever the
// process's locale says.
locale_t classicLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<long> leadingInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a valid number.
  errno = 0;
  const long value = strtol_l(begin, &end, 10, classicLocale());
  if (end == begin || errno == ERANGE) return std::nullopt;
  return value;
}

void appendCoefficients(const std::string& text, std::vector<double>& list) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find(';', start);
    if (stop == std::string::npos) stop = text.size();
    if (stop > start) {
      const std::string piece = text.substr(start, stop - start);
      list.push_back(strtod_l(piece.c_str(), nullptr, classicLocale()));
    }
    // After the last piece stop is text.size(), so start becomes size + 1 and the loop ends.
    start = stop + 1;
  }
}

}  // namespace zun::kivo
