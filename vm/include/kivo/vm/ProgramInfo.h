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
/// variableAddress() belong to the instance's task thread and are guarded
/// against every other thread by mutex(): the task's cycle holds it while
/// the program runs, and a thread that is the instance's own task works on
/// them without taking it again.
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
  /// range or the variable does not lie inside the instance's memory.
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
