#include "base/LinearAddress.h"

#include <kivo/vm/VirtualMachine.h>

namespace kivo::vm {

bool VirtualMachine::isBaseStack(std::uint32_t a) { return address::isStack(a); }
bool VirtualMachine::isBaseGlobal(std::uint32_t a) { return address::isGlobal(a); }
bool VirtualMachine::isBaseGlobalPers(std::uint32_t a) { return address::isGlobalPers(a); }
std::uint32_t VirtualMachine::offsetBaseStack() { return address::kBaseStack; }
std::uint32_t VirtualMachine::offsetBaseGlobal() { return address::kBaseGlobal; }
std::uint32_t VirtualMachine::offsetBaseGlobalPers() { return address::kBaseGlobalPers; }

}  // namespace kivo::vm
