#include <Pt/ConversionError.h>
#include <Pt/InvalidTime.h>
#include <Pt/Net/ConnectFailed.h>
#include <Pt/System/IOError.h>
#include <Pt/System/IOTimeout.h>

namespace Pt {

// Out of line so that the type information has one home in this library and
// catching works across shared-object boundaries.
ConversionError::~ConversionError() = default;
InvalidTime::~InvalidTime() = default;

}  // namespace Pt

namespace Pt::System {
IOError::~IOError() = default;
IOTimeout::~IOTimeout() = default;
}  // namespace Pt::System

namespace Pt::Net {
ConnectFailed::~ConnectFailed() = default;
}  // namespace Pt::Net
