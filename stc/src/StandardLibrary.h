#pragma once

// The standard library's function blocks as ST sources, embedded in the
// compiler (see stc/lib).
#include <string_view>
#include <vector>

namespace kivo::stc {

struct LibraryFile {
  std::string_view name;
  std::string_view text;
};

const std::vector<LibraryFile>& standardLibraryFiles();

}  // namespace kivo::stc
