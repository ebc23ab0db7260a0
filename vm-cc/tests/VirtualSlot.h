#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kivo::vm::testing {

// Whether pointers to virtual members use the generic Itanium C++ ABI form
// (x86-64): the pointer word holds 1 + the byte offset in the vtable.
#if defined(__x86_64__)
inline constexpr bool kReadableMemberPointers = true;
#else
inline constexpr bool kReadableMemberPointers = false;
#endif

// The vtable index that a pointer to a virtual member designates, or empty
// for a non-virtual member. The two destructor entries come first, so the
// first declared virtual operation after the destructor has index 2.
template <class MemberPointer>
std::optional<std::size_t> vtableIndex(MemberPointer member) {
  static_assert(sizeof member == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0) return std::nullopt;
  return (words[0] - 1) / sizeof(void*);
}

}  // namespace kivo::vm::testing
