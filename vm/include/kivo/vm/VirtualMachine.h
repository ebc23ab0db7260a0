#pragma once

#include <kivo/vm/Api.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::vm {

class ProgramInfo;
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

  /// A new instance of the unit's program of that name (exact match), laid
  /// out and, with bind, bound to its native image; the caller owns it and
  /// releases it with unloadProgram(). Null when the unit has no callable of
  /// that name; std::logic_error("program not found") when the callable is
  /// not a program. Binding failures throw (see ProgramInfoImpl::bind).
  static ProgramInfo* loadProgram(Unit& unit, const std::string& name, bool bind);
  /// Deletes the instance with its variables and memories; null is ignored.
  static void unloadProgram(ProgramInfo* program);

  /// Linear addresses: one unsigned 32-bit number names a byte of program
  /// (stack), global or persistent global memory, and its range selects the
  /// section: [0, 2147483647) stack, [2147483647, 3221225470) global, the
  /// rest persistent global. The offset inside a section is the address
  /// minus the section's base, modulo 2^32.
  static bool isBaseStack(std::uint32_t address);
  static bool isBaseGlobal(std::uint32_t address);
  static bool isBaseGlobalPers(std::uint32_t address);
  static std::uint32_t offsetBaseStack();
  static std::uint32_t offsetBaseGlobal();
  static std::uint32_t offsetBaseGlobalPers();
};

}  // namespace kivo::vm
