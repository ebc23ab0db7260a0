#pragma once

#include <kivo/vm/Variable.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

class MemoryBudget;
class Unit;
struct Parameter;

// Builds variable trees from declarations with one budget of variables for
// all trees it builds, so that a load can bound the trees of all globals
// together, not each one alone. With a memory budget each variable is
// charged to it before it is made; charged() tells how much, for the owner
// of the trees to give back.
class VariableBuilder {
public:
  explicit VariableBuilder(const Unit* unit, std::size_t budget = Variable::kMaxVariables,
                           MemoryBudget* memory = nullptr, std::string what = {})
      : unit_(unit), remaining_(budget), memory_(memory), what_(std::move(what)) {}

  std::uint64_t charged() const { return charged_; }

  void build(const Parameter* decl, std::vector<Variable*>& target, unsigned offset,
             unsigned memorySection, Variable* parent, unsigned index, bool nested);

private:
  void add(const Parameter& decl, std::vector<Variable*>& target, unsigned offset,
           unsigned memorySection, Variable* parent, unsigned index, bool nested, unsigned depth);
  void addNested(const Parameter& decl, Variable& parent, unsigned offset, unsigned depth);

  const Unit* unit_;
  std::size_t remaining_;
  MemoryBudget* memory_;
  std::string what_;
  std::uint64_t charged_ = 0;
};

}  // namespace kivo::vm
