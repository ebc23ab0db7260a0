#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::stc {
class Diagnostics;
class Model;
}  // namespace kivo::stc

namespace kivo::stc::syntax {

/// Parses one file into `model` (its POUs, actions, types, global lists and
/// configurations are appended). Reports syntax errors into `diagnostics`
/// and recovers at the next statement or declaration.
void parseFile(std::string_view text, std::uint32_t file, Diagnostics& diagnostics, Model& model);

}  // namespace kivo::stc::syntax
