/*
 * Computes where each signal sits in the process data by walking the signals twice with one
 * running offset.
 */
#include "Layout.h"

#include <zun/core/Signal.h>

namespace zun::kivo::ecs {

std::uint16_t bitWidth(unsigned code) {
  switch (code) {
    case 1: return 1;
    case 4:
    case 5: return 8;
    case 6:
    case 7: return 16;
    case 3:
    case 8:
    case 9: return 32;
    case 2:
    case 10:
    case 11: return 64;
    // A signal of such a type still gets a placement, but takes no room.
    default: return 0;
  }
}

std::vector<Placement> layOut(const std::vector<zun::core::Signal*>& signals) {
  std::vector<Placement> placements;
  std::uint32_t offset = 0;
  for (bool bools : {false, true}) {
    for (zun::core::Signal* signal : signals) {
      if ((signal->valueDataType() == 1) != bools) continue;
      const std::uint16_t width = bitWidth(signal->valueDataType());
      placements.push_back({signal, offset, width});
      // INT32, INT8 and two BOOL signals land at bits 0, 32, 40 and 41.
      offset += width;
    }
  }
  return placements;
}

}  // namespace zun::kivo::ecs
