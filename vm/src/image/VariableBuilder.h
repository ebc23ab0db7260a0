#pragma once

#include <kivo/vm/Variable.h>

#include <cstddef>
#include <vector>

namespace kivo::vm {

class Unit;
struct Parameter;

// Builds variable trees from declarations with one budget of variables for
// all trees it builds, so that a load can bound the trees of all globals
// together, not each one alone.
class VariableBuilder {
public:
  explicit VariableBuilder(const Unit* unit, std::size_t budget = Variable::kMaxVariables)
      : unit_(unit), remaining_(budget) {}

  void build(const Parameter* decl, std::vector<Variable*>& target, unsigned offset,
             unsigned memorySection, Variable* parent, unsigned index, bool nested);

private:
  void add(const Parameter& decl, std::vector<Variable*>& target, unsigned offset,
           unsigned memorySection, Variable* parent, unsigned index, bool nested, unsigned depth);
  void addNested(const Parameter& decl, Variable& parent, unsigned offset, unsigned depth);

  const Unit* unit_;
  std::size_t remaining_;
};

}  // namespace kivo::vm
