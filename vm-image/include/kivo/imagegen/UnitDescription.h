#pragma once

#include <kivo/imagegen/Api.h>
#include <kivo/imagegen/ImageWriter.h>

#include <string_view>

namespace kivo::imagegen {

/// Reads a unit description, a JSON text, into the spec that writeImage
/// encodes. The format is documented in tools/kivo-imagegen/README.md (and
/// printed by `kivo-imagegen --help-format`). Unknown keys, values out of
/// range and malformed JSON throw JsonError with the line and column of the
/// offending value.
KIVO_IMAGEGEN_API UnitSpec parseUnitDescription(std::string_view json);

/// The format reference printed by the command-line tool.
KIVO_IMAGEGEN_API const char* unitDescriptionHelp();

}  // namespace kivo::imagegen
