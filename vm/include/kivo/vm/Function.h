#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/Callable.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

struct Parameter;

/// A function or function block (and, through Program, a program): its
/// frame size, its declarations in image order and its static section.
/// Owns its parameters and static section; owned by its unit.
class KIVO_VM_API Function : public Callable {
public:
  Function(std::string name, std::uint32_t kind, std::uint32_t frameSize);
  ~Function() override;

  std::uint32_t frameSize() const { return frameSize_; }

  /// The declarations in image order; owned by this function.
  std::vector<Parameter*>& parameters() { return parameters_; }
  const std::vector<Parameter*>& parameters() const { return parameters_; }

  unsigned char* staticSection() override;
  const unsigned char* staticSection() const override;
  std::uint32_t staticSectionSize() const override;
  void setStaticSection(std::vector<unsigned char> bytes);

private:
  std::uint32_t frameSize_;
  std::vector<Parameter*> parameters_;
  std::vector<unsigned char> staticSection_;
};

}  // namespace kivo::vm
