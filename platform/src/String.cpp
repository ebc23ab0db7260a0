#include <Pt/InitLocale.h>
#include <Pt/String.h>

namespace Pt {

std::string narrow(const String& text) {
  std::string out;
  out.reserve(text.size());
  for (Char c : text) out.push_back(c < 256 ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
  return out;
}

String widen(std::string_view bytes) {
  String out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
  return out;
}

InitLocale::InitLocale() : locale_(std::locale::classic()) {}

std::ios_base& InitLocale::imbue(std::ios_base& stream) const {
  stream.imbue(locale_);
  return stream;
}

}  // namespace Pt
