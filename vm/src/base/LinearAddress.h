#pragma once

#include <cstdint>

namespace kivo::vm::address {

// One unsigned 32-bit linear address names a byte of program (stack),
// global or persistent global memory; its range selects the section. The
// offset inside a section is the address minus the base, wrapping at 2^32.

inline constexpr std::uint32_t kBaseStack = 0;
inline constexpr std::uint32_t kBaseGlobal = 0x7FFFFFFFu;
inline constexpr std::uint32_t kBaseGlobalPers = 0xBFFFFFFEu;
/// The global section holds the addresses kBaseGlobal to kBaseGlobalPers - 1.
inline constexpr std::uint32_t kGlobalSpan = kBaseGlobalPers - kBaseGlobal;

constexpr bool isStack(std::uint32_t a) { return a < kBaseGlobal; }
constexpr bool isGlobal(std::uint32_t a) {
  return static_cast<std::uint32_t>(a - kBaseGlobal) < kGlobalSpan;
}
constexpr bool isGlobalPers(std::uint32_t a) { return a >= kBaseGlobalPers; }

}  // namespace kivo::vm::address
