#pragma once

#include <kivo/vm/CcApi.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kivo::vm {

/// A variable of a running application reachable by path, as compiled code
/// and the debugger see it. The interface has no data; its one
/// implementation lives with the symbol manager, which owns every symbol it
/// hands out (a caller never deletes one). Symbols are used by one thread at
/// a time. The order of the virtual operations is part of the binary
/// interface of native images and must not change.
class KIVO_VM_CC_API Symbol {
public:
  Symbol() = default;
  Symbol(Symbol const&) = default;
  Symbol& operator=(Symbol const&) = default;
  virtual ~Symbol();

  /// The full path of the symbol, in the syntax the lookup accepts.
  virtual std::string path() const = 0;
  /// The path component of this level: a variable name or "[i,j]".
  virtual std::string name() const = 0;
  virtual unsigned memorySection() const = 0;
  virtual unsigned offset() const = 0;
  virtual unsigned size() const = 0;
  /// The DataType code of the variable (1 BOOL to 27 DATE_AND_TIME), never
  /// ARRAY or UDT.
  virtual int dataType() const = 0;
  /// Matches components[index] and the following ones from this symbol
  /// down; records the matched prefixes in cache. Null when nothing matches.
  virtual Symbol const* find(std::vector<std::string> const& components, std::size_t index,
                             std::map<std::string, Symbol const*>& cache) const = 0;
  /// The first child, or null.
  virtual Symbol const* first() const = 0;
  /// The next sibling, or null.
  virtual Symbol const* next() const = 0;
  /// The parent, or null for a top-level symbol.
  virtual Symbol const* parent() const = 0;
};

}  // namespace kivo::vm
