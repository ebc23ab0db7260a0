#pragma once

#include <cstdint>

namespace kivo::vm {

/// The variable class of a declaration. Only the properties noted per value
/// matter to the runtime: whether the bytes lie in the POU's frame
/// (Unit::isStackParameter; otherwise the frame holds an 8-byte pointer to
/// them), whether the variable is a member of an FB instance, whether it is
/// kept in a program's instance-variable list, and whether it is global.
/// Values read from an image that match no enumerator are kept as they are.
enum class Access : std::uint32_t {
  Input = 1,             ///< in the frame; FB member; kept
  Output = 2,            ///< outside the frame; FB member; kept
  Internal = 3,          ///< outside the frame; not kept
  InOut = 4,             ///< outside the frame; FB member; kept
  Constant = 5,          ///< outside the frame; constant; kept
  Temp = 6,              ///< in the frame; not kept
  TempConstant = 7,      ///< in the frame; constant; not kept
  Global = 8,            ///< in the frame; global, nested variables built
  GlobalConstant = 9,    ///< in the frame; global constant, nested variables not built
  GlobalPersistent = 10, ///< in the frame; persistent global, nested variables built
  External = 11,         ///< outside the frame; global, nested variables built
  Local = 12,            ///< outside the frame; FB member; kept
};

}  // namespace kivo::vm
