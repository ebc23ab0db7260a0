#pragma once

#include <cstdint>

namespace kivo::vm {

// Fixed values of the unit image format and of the linear address scheme
// that the loader relies on.
inline constexpr std::uint64_t kImageVersion = 4;
inline constexpr std::uint32_t kRuntimeRevision = 8;
inline constexpr std::uint32_t kEntrySize = 24;
inline constexpr std::uint32_t kGlobalBase = 2147483647u;
inline constexpr std::uint32_t kGlobalPersistBase = 3221225470u;
/// The fewest bytes a declaration record takes: four empty texts, the
/// fixed fields and the extension length.
inline constexpr std::uint32_t kMinDeclarationSize = 42;

}  // namespace kivo::vm
