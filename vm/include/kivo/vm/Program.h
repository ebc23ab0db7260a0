#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/Function.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

/// A program (kind 2): a function with the initial contents of its static
/// block, from which each program instance starts. Owned by its unit.
class KIVO_VM_API Program : public Function {
public:
  Program(std::string name, std::uint32_t frameSize);
  ~Program() override;

  /// Null when the image carried no static image.
  const unsigned char* staticImage() const;
  std::uint32_t staticImageSize() const;
  void setStaticImage(std::vector<unsigned char> bytes);

private:
  std::vector<unsigned char> staticImage_;
};

}  // namespace kivo::vm
