// Loads arbitrary bytes as a unit image the way both callers do (the
// remote-access client with all declarations, the runtime with the runtime
// check), then walks what was loaded the way program instances and the
// symbol manager do. Only the loader's documented failures may leave.
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;

// Sums offsets along every path, touching every node of the trees.
std::uint64_t walk(const std::vector<Variable*>& list, std::uint64_t base) {
  std::uint64_t sum = 0;
  for (const Variable* v : list) {
    const std::uint64_t at = base + v->offset();
    sum += at + v->size() + v->dimensions().size() + v->name().size();
    sum += walk(v->variables(), at);
  }
  return sum;
}

// Builds the variables of every program as a program instance does.
std::uint64_t programVariables(const Unit& unit) {
  std::uint64_t sum = 0;
  for (const auto& [name, callable] : unit.callables()) {
    const auto* program = dynamic_cast<const Program*>(callable);
    if (!program) continue;
    std::vector<Variable*> variables;
    try {
      unsigned index = 0;
      for (const Parameter* p : program->parameters()) {
        Variable::copyParams(&unit, p, variables, p->offset, 0, nullptr, index++,
                             unit.debug() || unit.hasAllInfo());
      }
    } catch (const std::runtime_error&) {
      // An FB or UDT that the unit does not declare.
    }
    sum += walk(variables, 0);
    for (Variable* v : variables) delete v;
  }
  return sum;
}

void loadOnce(const std::string& bytes, bool allInfo, bool checkRuntime) {
  std::istringstream in(bytes);
  Unit* unit = nullptr;
  try {
    unit = VirtualMachine::load(in, {"Main"}, allInfo, checkRuntime);
  } catch (const std::length_error&) {
    std::abort();  // a size computed from the input reached an allocation
  } catch (const std::logic_error&) {
    return;  // wrong image version or runtime revision
  } catch (const std::runtime_error&) {
    return;  // truncated or malformed image
  }
  volatile std::uint64_t sink = walk(unit->globalVars(), 0) + walk(unit->globalVarsPersist(), 0) +
                                programVariables(*unit);
  (void)sink;
  std::stringstream persist;
  VirtualMachine::saveGlobalPersist(*unit, persist);
  VirtualMachine::loadGlobalPersist(*unit, persist);
  unit->strip();
  VirtualMachine::unload(unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  loadOnce(bytes, true, false);
  loadOnce(bytes, false, true);
  return 0;
}
