#include <kivo/vm/Program.h>

#include <utility>

namespace kivo::vm {

Program::Program(std::string name, std::uint32_t frameSize)
    : Function(std::move(name), kProgram, frameSize) {}

Program::~Program() = default;

const unsigned char* Program::staticImage() const {
  return staticImage_.empty() ? nullptr : staticImage_.data();
}

std::uint32_t Program::staticImageSize() const {
  return static_cast<std::uint32_t>(staticImage_.size());
}

void Program::setStaticImage(std::vector<unsigned char> bytes) { staticImage_ = std::move(bytes); }

}  // namespace kivo::vm
