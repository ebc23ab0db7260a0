#include <kivo/vm/Callable.h>

#include <utility>

namespace kivo::vm {

Callable::Callable(std::string name, std::uint32_t kind) : name_(std::move(name)), kind_(kind) {}

Callable::~Callable() = default;

unsigned char* Callable::staticSection() { return nullptr; }

const unsigned char* Callable::staticSection() const { return nullptr; }

std::uint32_t Callable::staticSectionSize() const { return 0; }

}  // namespace kivo::vm
