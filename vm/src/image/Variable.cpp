#include <kivo/vm/Variable.h>

#include <kivo/vm/Function.h>
#include <kivo/vm/MemoryBudget.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Unit.h>

#include "image/VariableBuilder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace kivo::vm {

namespace {

// What the allocator keeps beside each block, roughly.
constexpr std::uint64_t kAllocationOverhead = 32;

const Parameter& declaration(const Parameter* decl) {
  if (!decl) throw std::invalid_argument("copyParams: null declaration");
  return *decl;
}

// The parameters of a function block that its instances show as members.
bool isBlockMember(Access access) {
  switch (static_cast<std::uint32_t>(access)) {
    case 1:
    case 2:
    case 4:
    case 12:
      return true;
    default:
      return false;
  }
}

}  // namespace

Variable::Variable(DataType type, Access access, const char* name, unsigned offset,
                   unsigned memorySection, unsigned size, const char* attribute)
    : name_(name ? name : ""),
      attribute_(attribute ? attribute : ""),
      type_(type),
      access_(access),
      size_(size),
      offset_(offset),
      linearOffset_(offset),
      memorySection_(memorySection) {}

Variable::~Variable() {
  for (Variable* nested : variables_) delete nested;
}

void Variable::copyParams(const Unit* unit, const Parameter* decl, std::vector<Variable*>& target,
                          unsigned offset, unsigned memorySection, Variable* parent, unsigned index,
                          bool nested) {
  VariableBuilder(unit).build(decl, target, offset, memorySection, parent, index, nested);
}

Function* Variable::searchFunction(const Unit* unit, const char* name) {
  if (!unit || !name) return nullptr;
  const auto found = unit->callables().find(name);
  if (found == unit->callables().end() || found->second->kind() == Callable::kAction) {
    return nullptr;
  }
  return dynamic_cast<Function*>(found->second);
}

void VariableBuilder::build(const Parameter* decl, std::vector<Variable*>& target, unsigned offset,
                            unsigned memorySection, Variable* parent, unsigned index, bool nested) {
  const Parameter& top = declaration(decl);
  unsigned depth = 1;
  for (const Variable* up = parent; up && depth <= Variable::kMaxDepth; up = up->parent()) ++depth;
  add(top, target, offset, memorySection, parent, index, nested, depth);
}

void VariableBuilder::add(const Parameter& decl, std::vector<Variable*>& target, unsigned offset,
                          unsigned memorySection, Variable* parent, unsigned index, bool nested,
                          unsigned depth) {
  if (depth > Variable::kMaxDepth) {
    throw std::runtime_error("Variable '" + decl.name + "' nests deeper than " +
                             std::to_string(Variable::kMaxDepth) +
                             " levels (a type that contains itself?)");
  }
  if (remaining_ == 0) {
    throw std::runtime_error("Variable trees exceed " + std::to_string(Variable::kMaxVariables) +
                             " variables");
  }
  --remaining_;
  if (memory_ != nullptr) {
    // What the variable costs: the object, its place in its parent's list,
    // the allocator's share of both, and its texts.
    const std::uint64_t cost = sizeof(Variable) + sizeof(Variable*) + kAllocationOverhead + decl.name.size() +
                               decl.attribute.size();
    if (!memory_->tryCharge(cost)) memory_->refuse(charged_ + cost, what_);
    charged_ += cost;
  }
  auto owned = std::make_unique<Variable>(decl.type, decl.access, decl.name.c_str(), offset,
                                          memorySection, decl.size, decl.attribute.c_str());
  Variable& variable = *owned;
  variable.setIndex(index);
  variable.setParent(parent);
  target.push_back(owned.get());
  owned.release();
  if (!nested) return;

  switch (decl.type) {
    case DataType::STRUCT:
      variable.variables().reserve(decl.members.size());
      for (const Parameter* member : decl.members) {
        addNested(declaration(member), variable, member->offset, depth);
      }
      break;
    case DataType::ARRAY:
      if (!decl.members.empty()) addNested(declaration(decl.members.front()), variable, 0, depth);
      variable.dimensions() = decl.dimensions;
      break;
    case DataType::UDT: {
      const Parameter* type = nullptr;
      if (unit_) {
        const auto found = unit_->types().find(decl.typeName);
        if (found != unit_->types().end()) type = found->second;
      }
      if (!type) throw std::runtime_error("Data type '" + decl.typeName + "' not found");
      addNested(*type, variable, type->offset, depth);
      break;
    }
    case DataType::FB: {
      const Function* block = Variable::searchFunction(unit_, decl.typeName.c_str());
      if (!block) {
        throw std::runtime_error("error R1005: Function block '" + decl.typeName + "' not found");
      }
      variable.variables().reserve(static_cast<std::size_t>(
          std::count_if(block->parameters().begin(), block->parameters().end(),
                        [](const Parameter* p) { return p != nullptr && isBlockMember(p->access); })));
      for (const Parameter* parameter : block->parameters()) {
        if (isBlockMember(declaration(parameter).access))
          addNested(*parameter, variable, parameter->offset, depth);
      }
      break;
    }
    default:
      break;
  }
}

void VariableBuilder::addNested(const Parameter& decl, Variable& parent, unsigned offset,
                                unsigned depth) {
  auto& nested = parent.variables();
  add(decl, nested, offset, parent.memorySection(), &parent,
      static_cast<unsigned>(nested.size()), true, depth + 1);
}

}  // namespace kivo::vm
