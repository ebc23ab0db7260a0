#pragma once

// Sizes, alignments and offsets of the checked program's types, as the
// generated C++ declares them and the unit image describes them: natural
// alignment, members in declaration order, no reordering. The generated code
// asserts every offset at compile time, so the two cannot drift apart.

#include <kivo/stc/Model.h>
#include <kivo/stc/Type.h>

#include <cstdint>
#include <map>
#include <vector>

namespace kivo::stc::layout {

struct Placement {
  std::uint32_t size = 0;
  std::uint32_t align = 1;
};

/// The variables of a function-block instance, in declaration order.
struct InstanceMember {
  const VarDecl* var = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

/// Answers placements for the types of one model; caches what it computed.
class Layout {
 public:
  Placement of(const Type* type);
  /// Offset of member i of a structure type.
  std::uint32_t memberOffset(const Type* structure, std::size_t i);
  /// The stored members of a function-block instance (inputs, outputs,
  /// in-outs as pointers, locals; temporaries and externals are not stored).
  const std::vector<InstanceMember>& instance(const Pou& fb);

  static bool storedInInstance(const VarDecl& v);
  static std::uint32_t alignUp(std::uint32_t n, std::uint32_t a) { return (n + a - 1) / a * a; }

 private:
  struct StructLayout {
    Placement placement;
    std::vector<std::uint32_t> offsets;
  };
  const StructLayout& structure(const Type* type);

  std::map<const Type*, StructLayout> structs_;
  std::map<const Pou*, std::vector<InstanceMember>> instances_;
  std::map<const Pou*, Placement> instancePlacements_;
};

}  // namespace kivo::stc::layout
