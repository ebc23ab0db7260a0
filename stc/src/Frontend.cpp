#include <kivo/stc/Frontend.h>

#include "sema/Checker.h"
#include "syntax/Parser.h"

#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

namespace kivo::stc {

std::unique_ptr<Model> Frontend::check(const SourceManager& sources, Diagnostics& diagnostics) {
  auto model = std::make_unique<Model>();
  for (std::uint32_t i = 0; i < sources.fileCount(); ++i) {
    syntax::parseFile(sources.file(i).text(), i, diagnostics, *model);
  }
  sema::check(*model, diagnostics);
  diagnostics.sortByLocation();
  return model;
}

}  // namespace kivo::stc
