#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kivo::vm {

/// Where the parts of a value lie in its bytes, as the variable trees of the
/// runtime and of the remote-access client describe them: one node per
/// structure member or array element, down to the elementary values. A
/// plain record for ValueLiteral.
struct ValueLayout {
  /// The path component of the node: a member name ("speed") or an
  /// element index ("[3]", "[1,2]"); the root's is not used.
  std::string name;
  /// The type code of an elementary value; not used where members is not
  /// empty.
  int dataType = 0;
  /// Bytes from the start of the whole value, and the node's own size.
  std::size_t offset = 0;
  std::size_t size = 0;
  /// ENUM values: the enumerators' names and values, when known.
  std::vector<std::pair<std::string, std::int64_t>> enumerators;
  /// Members in declaration order, or elements in index order (their names
  /// begin with '['); empty for an elementary value.
  std::vector<ValueLayout> members;
};

}  // namespace kivo::vm
