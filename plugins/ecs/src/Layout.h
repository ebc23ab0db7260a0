#pragma once

#include <cstdint>
#include <vector>

namespace zun::core {
class Signal;
}

namespace zun::kivo::ecs {

/// Bits a host value of that type code takes in the process data (0: none).
std::uint16_t bitWidth(unsigned dataTypeCode);

struct Placement {
  zun::core::Signal* signal;
  std::uint32_t bitOffset;
  std::uint16_t bitWidth;
};

/// Packs the signals from bit 0 without gaps: every non-BOOL signal in the
/// given order, then every BOOL signal in the given order.
std::vector<Placement> layOut(const std::vector<zun::core::Signal*>& signals);

}  // namespace zun::kivo::ecs
