#include <kivo/vm/Unit.h>

#include <kivo/vm/Callable.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Variable.h>

namespace kivo::vm {

namespace {

template <typename Map>
void deleteValues(Map& map) {
  for (auto& entry : map) delete entry.second;
  map.clear();
}

void deleteAll(Unit::VariableList& list) {
  for (Variable* variable : list) delete variable;
  list.clear();
}

}  // namespace

Unit::Unit(const char* name, std::uint64_t version) : name_(name ? name : ""), version_(version) {}

Unit::~Unit() {
  deleteAll(globalVars_);
  deleteAll(globalVarsPersist_);
  deleteValues(callables_);
  deleteValues(types_);
  deleteValues(global_);
}

unsigned Unit::align(unsigned n) const {
  const unsigned rest = n % align_;
  return rest == 0 ? n : n + (align_ - rest);
}

bool Unit::isStackParameter(Access access) {
  const auto value = static_cast<std::uint32_t>(access);
  return value == 1 || (value >= 6 && value <= 10);
}

void Unit::strip() {
  deleteValues(types_);
  deleteValues(global_);
}

}  // namespace kivo::vm
