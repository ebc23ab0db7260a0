#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/Callable.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>

#include "image/ProgramInfoImpl.h"

#include <memory>
#include <stdexcept>

namespace kivo::vm {

ProgramInfo* VirtualMachine::loadProgram(Unit& unit, const std::string& name, bool bind) {
  const auto found = unit.callables().find(name);
  if (found == unit.callables().end()) return nullptr;
  auto* program = dynamic_cast<Program*>(found->second);
  if (program == nullptr || program->kind() != Callable::kProgram)
    throw std::logic_error("program not found");
  auto instance = std::make_unique<ProgramInfoImpl>(unit, *program);
  if (bind) instance->bind();
  return instance.release();
}

void VirtualMachine::unloadProgram(ProgramInfo* program) { delete program; }

}  // namespace kivo::vm
