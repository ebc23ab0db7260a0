#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/Loader.h>
#include <kivo/vm/Unit.h>

#include <istream>
#include <ostream>

namespace kivo::vm {

Unit* VirtualMachine::load(std::istream& image, const std::vector<std::string>& /*programNames*/,
                           bool allInfo, bool checkRuntime, std::uint64_t memoryLimit) {
  return Loader(allInfo, memoryLimit).load(image, checkRuntime).release();
}

void VirtualMachine::unload(Unit* unit) { delete unit; }

void VirtualMachine::saveGlobalPersist(Unit& unit, std::ostream& out) {
  auto& memory = unit.globalMemPersist();
  if (out.fail() || memory.empty()) return;
  out.write(reinterpret_cast<const char*>(memory.data()),
            static_cast<std::streamsize>(memory.size()));
}

void VirtualMachine::loadGlobalPersist(Unit& unit, std::istream& in) {
  auto& memory = unit.globalMemPersist();
  if (in.fail() || memory.empty()) return;
  in.read(reinterpret_cast<char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
}

}  // namespace kivo::vm
