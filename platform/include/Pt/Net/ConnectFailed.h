#pragma once

#include <Pt/Api.h>
#include <Pt/System/IOError.h>

#include <string>

namespace Pt::Net {

/// A connection could not be made: the name did not resolve, or every
/// address of it refused or failed; what() carries the system's reason.
class KIVO_PT_API ConnectFailed : public Pt::System::IOError {
public:
  explicit ConnectFailed(const std::string& message) : Pt::System::IOError(message) {}
  ~ConnectFailed() override;
};

}  // namespace Pt::Net
