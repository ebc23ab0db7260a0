#pragma once

#include <kivo/vm/Api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Pt::System {
class Mutex;
}
namespace kivo::task {
class Task;
}

namespace kivo::vm {

class Variable;

/// One instance of a program of a unit: its variables and the memory they
/// live in, reached without knowing how the instance is laid out. Created by
/// VirtualMachine::loadProgram and deleted by unloadProgram; the unit must
/// outlive it. The variable lists are complete once the instance exists and
/// may be read from any thread (a symbol manager renames and renumbers the
/// variables when it attaches, before the program runs). The bytes behind
/// variableAddress() belong to the instance's task thread. mutex() guards
/// each copy of them from another thread (the symbol manager takes it, but
/// not on the instance's own task thread) and the machine's copy of the
/// frame image at the start of a cycle. The running program takes no lock:
/// a host that needs values consistent with whole cycles holds a lock of its
/// own around each cycle and around its copies, and never holds mutex()
/// across VirtualMachine::execute.
class KIVO_VM_API ProgramInfo {
public:
  virtual ~ProgramInfo();

  /// The program's name.
  virtual std::string name() const = 0;
  /// One variable per parameter of the program, in parameter order.
  virtual const std::vector<Variable*>& variables() const = 0;
  /// The variables of variables() whose access is not 3, 6 or 7.
  virtual const std::vector<Variable*>& instanceVariables() const = 0;
  /// Where the bytes of entry k of variables() are; null if k is out of
  /// range or the variable does not lie inside the instance's memory. A
  /// symbol manager reads from the const address and writes to the other,
  /// so an instance whose memory is read-only answers null to the non-const
  /// one.
  virtual const unsigned char* variableAddress(std::uint32_t k) const = 0;
  virtual unsigned char* variableAddress(std::uint32_t k) = 0;
  /// Static block size plus frame size, in bytes.
  virtual std::uint64_t memorySize() const = 0;
  /// The unit's debug flag.
  virtual bool debug() const = 0;
  /// The instance's lock (see the class comment).
  virtual Pt::System::Mutex& mutex() = 0;
  /// The task that runs the instance, null until set; not owned.
  virtual kivo::task::Task* task() const = 0;
  virtual void setTask(kivo::task::Task* task) = 0;

protected:
  ProgramInfo() = default;
  ProgramInfo(const ProgramInfo&) = default;
  ProgramInfo& operator=(const ProgramInfo&) = default;
};

}  // namespace kivo::vm
