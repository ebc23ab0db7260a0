#pragma once

#include <Pt/Api.h>

#include <stdexcept>
#include <string>

namespace Pt {

/// A value could not be converted; what() is the message it was made with.
class KIVO_PT_API ConversionError : public std::runtime_error {
public:
  explicit ConversionError(const std::string& message = "conversion failed") : std::runtime_error(message) {}
  ~ConversionError() override;
};

}  // namespace Pt
