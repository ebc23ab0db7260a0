#include "ProgramInstance.h"

#include <kivo/ga/TaskStatisticsRecord.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>

#include <stdexcept>

namespace kivo::ga::client {
namespace {

using vm::Access;

bool isMemberAccess(Access access) {
  return access == Access::Input || access == Access::Output || access == Access::InOut ||
         access == Access::Local;
}

bool isInstanceAccess(Access access) {
  return access != Access::Internal && access != Access::Temp && access != Access::TempConstant;
}

std::size_t treeSize(const vm::Variable& variable) {
  std::size_t count = 1;
  for (const vm::Variable* nested : variable.variables()) count += treeSize(*nested);
  return count;
}

}  // namespace

std::unique_ptr<ProgramInstance> ProgramInstance::load(const vm::Unit& unit, const std::string& name) {
  const auto found = unit.callables().find(name);
  if (found == unit.callables().end()) return nullptr;
  const auto* program = dynamic_cast<const vm::Program*>(found->second);
  if (program == nullptr || program->kind() != vm::Callable::kProgram)
    throw std::logic_error("program not found");

  std::unique_ptr<ProgramInstance> instance(new ProgramInstance(name));
  const bool nestedInfo = unit.hasAllInfo() || unit.debug();
  // Each tree is bounded by copyParams; the budget bounds the whole program,
  // which a downloaded image could otherwise inflate parameter by parameter.
  std::size_t budget = vm::Variable::kMaxVariables;
  const auto& parameters = program->parameters();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const vm::Parameter* p = parameters[i];
    vm::Variable::copyParams(&unit, p, instance->variables_, p->offset, 0, nullptr,
                             static_cast<unsigned>(i), nestedInfo && isMemberAccess(p->access));
    const std::size_t built = treeSize(*instance->variables_.back());
    if (built > budget) throw std::runtime_error("program '" + name + "' has too many variables");
    budget -= built;
  }
  for (vm::Variable* variable : instance->variables_) {
    if (isInstanceAccess(variable->access())) instance->instanceVariables_.push_back(variable);
  }
  return instance;
}

std::unique_ptr<ProgramInstance> ProgramInstance::taskStatistics(const std::vector<std::string>& programs) {
  std::unique_ptr<ProgramInstance> instance(new ProgramInstance(std::string(protocol::kTaskStatisticsProgram)));
  for (std::size_t k = 0; k < programs.size(); ++k) {
    auto* entry = new vm::Variable(vm::DataType::STRUCT, Access::Output, programs[k].c_str(),
                                   static_cast<unsigned>(k * protocol::kTaskStatisticsRecordSize), 0,
                                   protocol::kTaskStatisticsRecordSize, "");
    instance->variables_.push_back(entry);
    entry->setIndex(static_cast<unsigned>(k));
    for (std::size_t f = 0; f < protocol::kTaskStatisticsFields.size(); ++f) {
      const auto& field = protocol::kTaskStatisticsFields[f];
      const std::string name(field.name);
      auto* member = new vm::Variable(static_cast<vm::DataType>(field.type), Access::Output, name.c_str(),
                                      field.offset, 0, protocol::kTaskStatisticsFieldSize, "");
      member->setParent(entry);
      member->setIndex(static_cast<unsigned>(f));
      entry->variables().push_back(member);
    }
  }
  instance->instanceVariables_ = instance->variables_;
  return instance;
}

ProgramInstance::~ProgramInstance() {
  for (vm::Variable* variable : variables_) delete variable;
}

}  // namespace kivo::ga::client
