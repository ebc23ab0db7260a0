#pragma once

// C++ for the native image of a checked model: one function per POU named
// after it, a structure per structured type and function block, the
// program entry points as the runtime calls them, and #line directives back
// to the ST source.

#include "layout/Layout.h"

#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

#include <string>

namespace kivo::stc::codegen {

struct CppOptions {
  bool debug = true;
  std::string fileName;  ///< the generated file's own name, for #line after ST code
};

std::string generateCpp(const Model& model, const SourceManager& sources, const layout::Layout& layout,
                        const CppOptions& options);

}  // namespace kivo::stc::codegen
