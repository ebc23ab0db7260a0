#pragma once

#include <Pt/Api.h>

#include <stdexcept>
#include <string>

namespace Pt::System {

/// An input or output operation failed; what() names the operation and
/// carries the operating system's text where there is one.
class KIVO_PT_API IOError : public std::runtime_error {
public:
  explicit IOError(const std::string& message) : std::runtime_error(message) {}
  ~IOError() override;
};

}  // namespace Pt::System
