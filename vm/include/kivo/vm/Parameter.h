#pragma once

#include <kivo/vm/Access.h>
#include <kivo/vm/Api.h>
#include <kivo/vm/DataType.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

/// One declaration as read from a unit image: a variable, a member, a POU
/// parameter or a named type. A plain record that owns its members:
/// deleting it deletes the whole declaration tree, so it is not copyable.
/// No locking; a declaration is built once and then only read.
struct KIVO_VM_API Parameter {
  Parameter() = default;
  Parameter(DataType type, Access access, std::string name, std::string typeName,
            std::uint32_t size, std::uint32_t offset, std::string attribute = {});
  ~Parameter();
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  DataType type{};
  Access access{};
  std::string name;
  /// STRUCT: the members in order; ARRAY: exactly one entry, the element. Owned.
  std::vector<Parameter*> members;
  /// ARRAY only, first dimension first.
  std::vector<Dimension> dimensions;
  /// UDT: name of a type declaration; FB: name of a POU.
  std::string typeName;
  std::uint32_t size = 0;
  /// Relative to the enclosing frame or structure; a global's linear address.
  std::uint32_t offset = 0;
  /// ENUM only: enumerator names in order.
  std::vector<std::string> enumerators;
  std::string attribute;
};

}  // namespace kivo::vm
