#pragma once

// The units the persist file fuzz target restores into, shared with its
// seed generator: two declared layouts of the same retained variables.
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <memory>
#include <sstream>
#include <string>

namespace kivo::fuzz {

using UnitPtr = std::unique_ptr<kivo::vm::Unit, void (*)(kivo::vm::Unit*)>;

inline UnitPtr declaredUnit(bool changed) {
  using kivo::imagegen::persistentAddress;
  using kivo::vm::Access;
  using kivo::vm::DataType;
  const auto retained = [](std::string name, DataType type, std::uint32_t size, std::uint32_t offset) {
    return kivo::imagegen::scalar(std::move(name), type, size, persistentAddress(offset), Access::GlobalPersistent);
  };
  kivo::imagegen::UnitSpec described;
  described.name = "Fuzz";
  described.types = {kivo::imagegen::structure("Pair", 8, 0,
                                          {kivo::imagegen::scalar("a", DataType::DINT, 4, 0),
                                           kivo::imagegen::scalar("b", DataType::REAL, 4, 4)})};
  if (!changed) {
    described.persistentGlobals = {retained("count", DataType::UDINT, 4, 0),
                              kivo::imagegen::udt("pair", "Pair", 8, persistentAddress(8), Access::GlobalPersistent),
                              retained("name", DataType::STRING, 16, 16)};
    described.globalMemPersist.assign(32, 0x11);
  } else {
    described.persistentGlobals = {retained("name", DataType::STRING, 20, 0), retained("count", DataType::UDINT, 4, 20),
                              kivo::imagegen::udt("pair", "Pair", 8, persistentAddress(24), Access::GlobalPersistent),
                              retained("extra", DataType::LREAL, 8, 32)};
    described.globalMemPersist.assign(40, 0x22);
  }
  std::istringstream image(kivo::imagegen::writeImage(described));
  return UnitPtr(kivo::vm::VirtualMachine::load(image, {}, true, false), &kivo::vm::VirtualMachine::unload);
}

}  // namespace kivo::fuzz
