#pragma once

#include <kivo/vm/Access.h>
#include <kivo/vm/Api.h>
#include <kivo/vm/DataType.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

class Function;
class Unit;
class VariableBuilder;
struct Parameter;

/// One node of a variable tree: a global, persistent global or program
/// variable, or a member, element or type nested in one. Owns its nested
/// variables (deleting it deletes the subtree) and is not copyable; the
/// parent pointer is not owned. No locking: a tree is built on one thread
/// and later renamed or renumbered only by its owner before it is shared.
class KIVO_VM_API Variable {
public:
  using Dimensions = std::vector<Dimension>;

  /// The deepest variable tree copyParams builds; deeper means a type that
  /// contains itself.
  static constexpr unsigned kMaxDepth = 128;
  /// The most variables one copyParams call (or one load) builds, so that
  /// types used many times over at many levels cannot exhaust memory.
  static constexpr std::size_t kMaxVariables = std::size_t{1} << 22;

  Variable(DataType type, Access access, const char* name, unsigned offset,
           unsigned memorySection, unsigned size, const char* attribute);
  virtual ~Variable();
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  const std::string& attribute() const { return attribute_; }
  DataType type() const { return type_; }
  Access access() const { return access_; }
  unsigned size() const { return size_; }
  /// Top level: offset in the frame or global memory; nested: relative to
  /// the parent.
  unsigned offset() const { return offset_; }
  unsigned linearOffset() const { return linearOffset_; }
  void setLinearOffset(unsigned linearOffset) { linearOffset_ = linearOffset; }
  unsigned memorySection() const { return memorySection_; }
  void setMemorySection(unsigned memorySection) { memorySection_ = memorySection; }
  unsigned index() const { return index_; }
  void setIndex(unsigned index) { index_ = index; }
  Variable* parent() const { return parent_; }
  void setParent(Variable* parent) { parent_ = parent; }

  /// Nested variables: STRUCT and FB members, the one element of an ARRAY,
  /// the resolved type of a UDT. Owned.
  std::vector<Variable*>& variables() { return variables_; }
  const std::vector<Variable*>& variables() const { return variables_; }
  Dimensions& dimensions() { return dimensions_; }
  const Dimensions& dimensions() const { return dimensions_; }

  /// Appends a variable for decl to target and, when nested, its subtree.
  /// Throws std::runtime_error for an FB type that names no function block
  /// ("error R1005: ..."), a UDT type missing from the unit's type map, a
  /// tree deeper than kMaxDepth or larger than kMaxVariables; what was built
  /// before the throw stays in target.
  static void copyParams(const Unit* unit, const Parameter* decl, std::vector<Variable*>& target,
                         unsigned offset, unsigned memorySection, Variable* parent, unsigned index,
                         bool nested);

private:
  friend class VariableBuilder;

  /// The function or function block of that name; null when missing or an action.
  static Function* searchFunction(const Unit* unit, const char* name);

  std::vector<Variable*> variables_;
  std::string name_;
  std::string attribute_;
  DataType type_;
  Access access_;
  Dimensions dimensions_;
  unsigned size_;
  unsigned offset_;
  unsigned linearOffset_;
  unsigned memorySection_;
  unsigned index_ = 0;
  Variable* parent_ = nullptr;
};

}  // namespace kivo::vm
