#pragma once

#include <Pt/Api.h>

#include <stdexcept>
#include <string>

namespace Pt {

/// A time value has a part out of its range (hours, minutes, seconds, ms).
class KIVO_PT_API InvalidTime : public std::runtime_error {
public:
  explicit InvalidTime(const std::string& message = "invalid time") : std::runtime_error(message) {}
  ~InvalidTime() override;
};

}  // namespace Pt
