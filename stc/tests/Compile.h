#pragma once

// Runs the front end over in-memory files for the tests.
#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Frontend.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kivo::stc::test {

struct Compiled {
  std::unique_ptr<SourceManager> sources = std::make_unique<SourceManager>();
  std::unique_ptr<Diagnostics> diagnostics;
  std::unique_ptr<Model> model;

  std::string printed() const {
    std::ostringstream out;
    diagnostics->printAll(out);
    return out.str();
  }
};

inline Compiled compile(const std::vector<std::pair<std::string, std::string>>& files) {
  Compiled c;
  for (const auto& [name, text] : files) c.sources->addFile(name, text);
  Frontend::addStandardLibrary(*c.sources);
  c.diagnostics = std::make_unique<Diagnostics>(*c.sources);
  c.model = Frontend::check(*c.sources, *c.diagnostics);
  return c;
}

inline Compiled compile(const std::string& text) { return compile({{"t.st", text}}); }

}  // namespace kivo::stc::test
