#pragma once

#include <Pt/Api.h>
#include <Pt/System/IOError.h>

#include <string>

namespace Pt::System {

/// A blocking operation did not finish within the device's time-out.
class KIVO_PT_API IOTimeout : public IOError {
public:
  explicit IOTimeout(const std::string& message) : IOError(message) {}
  ~IOTimeout() override;
};

}  // namespace Pt::System
