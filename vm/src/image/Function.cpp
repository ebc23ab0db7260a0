#include <kivo/vm/Function.h>

#include <kivo/vm/Parameter.h>

#include <utility>

namespace kivo::vm {

Function::Function(std::string name, std::uint32_t kind, std::uint32_t frameSize)
    : Callable(std::move(name), kind), frameSize_(frameSize) {}

Function::~Function() {
  for (Parameter* parameter : parameters_) delete parameter;
}

unsigned char* Function::staticSection() {
  return staticSection_.empty() ? nullptr : staticSection_.data();
}

const unsigned char* Function::staticSection() const {
  return staticSection_.empty() ? nullptr : staticSection_.data();
}

std::uint32_t Function::staticSectionSize() const {
  return static_cast<std::uint32_t>(staticSection_.size());
}

void Function::setStaticSection(std::vector<unsigned char> bytes) {
  staticSection_ = std::move(bytes);
}

}  // namespace kivo::vm
