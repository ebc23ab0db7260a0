#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/MemoryPtr.h>
#include <kivo/vm/Symbol.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo::vm {

class SymbolManagerImpl;
class Variable;

/// The symbol of one variable, member, array level or array element of an
/// application attached to a SymbolManager. Symbols are created and owned by
/// the manager (a child by its parent symbol) and stay valid until the
/// manager detaches; callers never delete one. first() and next() hand out
/// the same child object for the same position every time, so walking or
/// looking up the same variables again allocates nothing new. The
/// operations that walk the tree are for one thread at a time, like the
/// manager's lookups; the attributes (path, name, section, offset, size,
/// data type) never change and may be read from any thread.
class KIVO_VM_API SymbolInfo final : public Symbol {
public:
  ~SymbolInfo() override;
  SymbolInfo(const SymbolInfo&) = delete;
  SymbolInfo& operator=(const SymbolInfo&) = delete;

  /// The path in the syntax find accepts: Main.arr[2,3], Main.s.x, .gTemp.
  std::string path() const override;
  /// The variable's name, or "[i,j]" for an array level.
  std::string name() const override;
  unsigned memorySection() const override { return memory_.memorySection(); }
  unsigned offset() const override { return memory_.offset(); }
  unsigned size() const override { return memory_.size(); }
  /// The element's base type at every level of an array, the resolved type
  /// of a UDT: never ARRAY or UDT, unless the tree holds nothing below one.
  int dataType() const override;
  /// Matches components[index] and the following ones from this symbol
  /// down, case-insensitively; every matched level that is not the last is
  /// entered in cache under its lower-case components joined without a
  /// separator. Null when nothing matches; never throws.
  const Symbol* find(const std::vector<std::string>& components, std::size_t index,
                     std::map<std::string, const Symbol*>& cache) const override;
  const Symbol* first() const override;
  const Symbol* next() const override;
  const Symbol* parent() const override { return parent_; }

  /// The variable whose declaration describes the symbol (an array level
  /// shares the variable of its array).
  Variable& variable() const { return *variable_; }
  /// The array indices from the first dimension down to this level; empty
  /// unless the symbol is an array level or element.
  const std::vector<std::int32_t>& indices() const { return indices_; }
  const MemoryPtr& memory() const { return memory_; }

private:
  friend class SymbolManagerImpl;
  struct Children;

  SymbolInfo(SymbolManagerImpl& manager, const SymbolInfo* parent, std::uint32_t position,
             Variable& variable, const MemoryPtr& memory, std::vector<std::int32_t> indices);

  bool isArrayLevel() const;

  SymbolManagerImpl* manager_;
  const SymbolInfo* parent_;
  std::uint32_t position_;  // among the parent's children, or in the top-level list
  Variable* variable_;
  MemoryPtr memory_;
  std::vector<std::int32_t> indices_;
  // For a symbol in program memory: the instance variable its bytes lie in,
  // as a position among its program's slots; kNoSlot otherwise. Fixed at
  // creation, so that reads and writes need not search for it.
  std::uint32_t slot_;
  mutable std::unique_ptr<Children> children_;  // created on the first walk below
};

}  // namespace kivo::vm
