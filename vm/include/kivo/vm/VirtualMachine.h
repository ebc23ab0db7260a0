#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/MemoryBudget.h>

#include <Pt/Signal.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::vm {

class Debugger;
class DebuggerContext;
class ProgramInfo;
class SymbolManager;
class Unit;
class VirtualMachineImpl;

/// The façade through which a host loads and releases applications and
/// saves and restores their persistent global memory, and the machine that
/// runs one program instance cycle by cycle: a machine owns its stack
/// memory and its DebuggerContext. Machines are not copyable. The static
/// operations keep no state of their own and may be called from any thread
/// on distinct units. init, begin and end belong to the hosting thread,
/// execute to the program's task thread; the debugger server reads memory
/// and the call stack from its own thread.
class KIVO_VM_API VirtualMachine {
public:
  VirtualMachine();
  virtual ~VirtualMachine();
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;

  /// Sizes the stack memory (bytes kept up to the new size, new ones zero)
  /// and replaces the context by a new one over it that uses the manager
  /// (not owned; it must outlive the machine's runs). The libraries the old
  /// context bound stay bound by this machine until its end().
  void init(std::uint64_t memorySize, SymbolManager& manager);
  /// Selects the instance (not owned) for the following cycles.
  void begin(ProgramInfo& program);
  /// Selects the instance of a changed application, with the symbol manager
  /// that covers it, for the following cycles, keeping the stack and the
  /// context with its breakpoints and tracepoints (whose names are looked
  /// up again in the manager). The context is pointed at the new memories
  /// at once, so that nothing of the old instance or unit is reached after
  /// this returned. Hosting thread, between two cycles.
  void switchProgram(ProgramInfo& program, SymbolManager& manager);
  /// One cycle of the selected instance on the calling thread. R1001 (no
  /// program: std::logic_error) and R1007 (stack not larger than the frame:
  /// std::runtime_error) go to messageEvent() and the context's terminated
  /// signal before they are thrown; an exception of compiled code or the
  /// context (R1030) passes out unchanged.
  void execute();
  /// Ends the run: a program waiting at a stop is let go (terminate mode),
  /// then the cleanup entry points ("KivoRuntime_cleanup") of the libraries
  /// that compiled code bound at run time and that no other machine bound
  /// since their last cleanup run once each, in the order they were armed,
  /// under the unit's global lock; a library another machine still binds is
  /// cleaned up when that one ends. A cleanup is armed again when a library
  /// is bound after it ran, so a machine that runs again after end() cleans
  /// up again at its next end(). Cleanups of libraries whose machines were
  /// destroyed without end() run here too. A cleanup that throws drops the
  /// ones after it, and its exception passes out once the lock is released.
  void end();
  /// Runtime error texts, emitted on the thread that runs execute().
  Pt::Signal<std::string>& messageEvent();
  /// Null before init().
  DebuggerContext* context() const;

  /// Reads one unit image (Loader); the caller owns the result and releases
  /// it with unload(). allInfo loads every declaration and builds the global
  /// variable trees; checkRuntime requires runtime revision 8. programNames
  /// has no effect on the result. memoryLimit is the unit's memory budget.
  static Unit* load(std::istream& image, const std::vector<std::string>& programNames,
                    bool allInfo, bool checkRuntime, std::uint64_t memoryLimit = MemoryBudget::kDefaultLimit);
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

protected:
  /// length bytes at a process address that lies in one region of the
  /// context (stack, output area, global memories, static section); length
  /// zero bytes when the address is refused or the range leaves the region.
  std::vector<unsigned char> readMemory(std::uint64_t address, std::uint64_t length) const;
  /// length bytes at a linear address (stack from the frame base, global or
  /// persistent global memory); zero bytes when the range leaves the section.
  /// Both reads take the context's lock for the copy: while the program
  /// stands at a stop they see a consistent state.
  std::vector<unsigned char> readMemoryByOffset(std::uint32_t address, std::uint64_t length) const;
  /// The call-stack entries, oldest first, each followed by "\n".
  std::string getCallStack() const;

private:
  friend class Debugger;

  VirtualMachineImpl* impl_;
};

}  // namespace kivo::vm
