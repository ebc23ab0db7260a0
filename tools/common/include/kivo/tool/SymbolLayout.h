#pragma once

// For tools that reach a controller through the remote-access client and
// print or parse its values as IEC literals.

#include <kivo/ga/client/Symbol.h>
#include <kivo/vm/ValueLiteral.h>

#include <string>

namespace kivo::tool {

/// The layout of a variable and everything below it, as the client's tree
/// has them; each node is named by what its path adds to its parent's
/// ("speed", "[3]").
inline vm::ValueLayout layoutOf(const ga::client::Symbol& symbol, const std::string& parentPath) {
  vm::ValueLayout layout;
  const std::string path = symbol.path();
  if (path.compare(0, parentPath.size(), parentPath) == 0) {
    layout.name = path.substr(parentPath.size());
  } else if (const std::size_t open = path.rfind('['); open != std::string::npos && path.back() == ']') {
    // A further dimension: "[0,1]" below "[0]" adds to its parent's subscript list.
    layout.name = path.substr(open);
  } else {
    layout.name = symbol.name();
  }
  if (!layout.name.empty() && layout.name.front() == '.') layout.name.erase(0, 1);
  layout.dataType = static_cast<int>(symbol.dataType());
  layout.offset = symbol.offset();
  layout.size = symbol.size();
  for (const ga::client::Symbol* child = symbol.first(); child != nullptr; child = child->next())
    layout.members.push_back(layoutOf(*child, path));
  return layout;
}

}  // namespace kivo::tool
