#pragma once

#include <kivo/vm/Api.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::vm {

class Unit;

/// The façade through which a host loads and releases applications and
/// saves and restores their persistent global memory. Machines are not
/// copyable. The static operations keep no state of their own and may be
/// called from any thread on distinct units.
class KIVO_VM_API VirtualMachine {
public:
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;

  /// Reads one unit image (Loader); the caller owns the result and releases
  /// it with unload(). allInfo loads every declaration and builds the global
  /// variable trees; checkRuntime requires runtime revision 8. programNames
  /// has no effect on the result.
  static Unit* load(std::istream& image, const std::vector<std::string>& programNames,
                    bool allInfo, bool checkRuntime);
  /// Deletes the unit with everything it owns; null is ignored.
  static void unload(Unit* unit);

  /// Writes the persistent global memory as it is; nothing for a failed
  /// stream or an empty memory. Takes no lock: hold unit.globalMutex() while
  /// programs run.
  static void saveGlobalPersist(Unit& unit, std::ostream& out);
  /// Reads exactly the persistent global memory's size into it; a short
  /// stream replaces only the first part and leaves the stream failed.
  /// Nothing for a failed stream or an empty memory. Takes no lock.
  static void loadGlobalPersist(Unit& unit, std::istream& in);
};

}  // namespace kivo::vm
