// Compiles arbitrary bytes as one Structured Text file through the whole
// front end, then prints the diagnostics as the tool would; a source without
// errors also goes through the back end (layout, C++ and unit image, not the
// C++ compiler). Any outcome but a crash, a hang, a leak or a back-end fault
// on a clean source is fine.
#include <kivo/stc/Backend.h>
#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Frontend.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo::stc::SourceManager sources;
  sources.addFile("fuzz.st", std::string(reinterpret_cast<const char*>(data), size));
  kivo::stc::Diagnostics diagnostics(sources);
  const auto model = kivo::stc::Frontend::check(sources, diagnostics);
  std::ostringstream out;
  diagnostics.printAll(out);
  // Every diagnostic points into the file it names.
  for (const auto& d : diagnostics.all()) {
    if (d.line == 0 || d.column > sources.file(0).lineText(d.line).size() + 1) std::abort();
  }
  if (!diagnostics.hasErrors()) {
    try {
      kivo::stc::Backend::generate(*model, sources, diagnostics, {"fuzz", true});
    } catch (...) {
      std::abort();  // the back end takes every checked model
    }
  }
  return 0;
}
