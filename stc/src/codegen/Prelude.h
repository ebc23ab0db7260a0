#pragma once

namespace kivo::stc::codegen {

/// The C++ text every generated native image begins with.
const char* prelude();

}  // namespace kivo::stc::codegen
