#pragma once

#include <kivo/imagegen/ImageWriter.h>

#include <string_view>

namespace kivo::imagegen {

/// Reads a unit description, a JSON text, into the spec that writeImage
/// encodes. The format is documented in tools/kivo-imagegen/README.md (and
/// printed by `kivo-imagegen --help-format`). Unknown keys, values out of
/// range and malformed JSON throw JsonError with the line and column of the
/// offending value.
UnitSpec parseUnitDescription(std::string_view json);

/// The format reference printed by the command-line tool.
const char* unitDescriptionHelp();

}  // namespace kivo::imagegen
