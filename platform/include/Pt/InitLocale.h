#pragma once

#include <Pt/Api.h>

#include <ios>
#include <locale>

namespace Pt {

/// Gives a library text formatting that does not depend on the host's global
/// locale: streams imbued through it print numbers as the "C" locale does.
/// Construct one per library (a function-local static); any thread may use it.
class KIVO_PT_API InitLocale {
public:
  InitLocale();
  const std::locale& locale() const { return locale_; }
  /// Imbues the stream with the "C" locale and returns it.
  std::ios_base& imbue(std::ios_base& stream) const;

private:
  std::locale locale_;
};

}  // namespace Pt
