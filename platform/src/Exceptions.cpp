#include <Pt/ConversionError.h>
#include <Pt/InvalidTime.h>

namespace Pt {

// Out of line so that the type information has one home in this library and
// catching works across shared-object boundaries.
ConversionError::~ConversionError() = default;
InvalidTime::~InvalidTime() = default;

}  // namespace Pt
