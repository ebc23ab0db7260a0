#pragma once

// The layout of an input of the dap_framing fuzz target, shared with its
// seed writer: one control byte, then the bytes of the stream. The low two
// bits of the control byte choose the reader's bound on a body
// (kBodyBounds), the next three the longest read (kLongestReads), the top
// three seed the lengths of the reads the stream is cut into.

#include <kivo/dap/Framing.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivo::fuzz::dap_framing {

inline constexpr std::array<std::size_t, 4> kBodyBounds{dap::kDefaultMaxBody, 0, 16, 1000};
inline constexpr std::array<std::size_t, 8> kLongestReads{1, 2, 3, 7, 64, 512, 4096, 65536};

inline constexpr std::uint8_t control(std::size_t bodyBound, std::size_t longestRead, std::uint8_t seed) {
  return static_cast<std::uint8_t>((bodyBound & 3) | ((longestRead & 7) << 2) | ((seed & 7) << 5));
}

}  // namespace kivo::fuzz::dap_framing
