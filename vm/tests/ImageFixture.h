#pragma once

#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/SampleUnit.h>

#include <memory>
#include <sstream>
#include <string>

namespace kivo::vm::test {

struct UnitDeleter {
  void operator()(Unit* unit) const { VirtualMachine::unload(unit); }
};
using UnitPtr = std::unique_ptr<Unit, UnitDeleter>;

inline UnitPtr loadImage(const std::string& image, bool allInfo = true, bool checkRuntime = true) {
  std::istringstream in(image);
  return UnitPtr(VirtualMachine::load(in, {}, allInfo, checkRuntime));
}

inline UnitPtr loadSpec(const imagegen::UnitSpec& spec, bool allInfo = true,
                        bool checkRuntime = true) {
  return loadImage(imagegen::writeImage(spec), allInfo, checkRuntime);
}

}  // namespace kivo::vm::test
