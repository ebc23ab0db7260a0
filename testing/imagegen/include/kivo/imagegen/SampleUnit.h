#pragma once

#include <kivo/imagegen/ImageWriter.h>

namespace kivo::imagegen {

/// A small unit "Plant" with every record kind the image format has: named
/// types (STRUCT with attribute and extension, ARRAY of a UDT with two
/// dimensions, ENUM, alias), globals of access 8, 9 and 11 (a UDT, a STRUCT
/// constant, an FB instance), persistent globals (an ARRAY, an ENUM), the
/// function block "Timer" (kind 4, parameters of access 1, 2, 6, 12, static
/// section, skipped block), the program "Main" (parameters including an FB
/// instance and a UDT, static image and section, entries), the function
/// "Clamp" and two actions. Tests rely on its exact contents; extend it
/// only together with them.
UnitSpec sampleUnit();

}  // namespace kivo::imagegen
