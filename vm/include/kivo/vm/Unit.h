#pragma once

#include <kivo/vm/Access.h>
#include <kivo/vm/Api.h>
#include <kivo/vm/MemoryBudget.h>

#include <Pt/System/Mutex.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo::vm {

class Callable;
class Variable;
struct Parameter;

/// A loaded application: its declarations, its global memories and the
/// trees of its global variables. Created by the loader, deleted by
/// VirtualMachine::unload; owns everything it holds and is not copyable.
/// The maps and lists are built while loading and then only read (strip()
/// excepted, which must not run while anything else uses the unit); the
/// two global memories are shared with running programs and must be used
/// under globalMutex().
class KIVO_VM_API Unit {
public:
  using CallableMap = std::map<std::string, Callable*>;
  using DeclarationMap = std::map<std::string, Parameter*>;
  using Memory = std::vector<unsigned char>;
  using VariableList = std::vector<Variable*>;

  Unit(const char* name, std::uint64_t version);
  virtual ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  std::string name() const { return name_; }
  std::uint64_t version() const { return version_; }

  const std::string& file() const { return file_; }
  void setFile(const std::string& file) { file_ = file; }
  const std::string& nativeLib() const { return nativeLib_; }
  void setNativeLib(const std::string& nativeLib) { nativeLib_ = nativeLib; }
  bool debug() const { return debug_; }
  void setDebug(bool debug) { debug_ = debug; }
  bool hasAllInfo() const { return hasAllInfo_; }
  void setHasAllInfo(bool hasAllInfo) { hasAllInfo_ = hasAllInfo; }
  bool memProtection() const { return memProtection_; }
  void setMemProtection(bool memProtection) { memProtection_ = memProtection; }

  /// The alignment in bytes used to lay out variables; never 0.
  unsigned align() const { return align_; }
  /// An alignment of 0 is taken as 1.
  void setAlign(unsigned align) { align_ = align == 0 ? 1 : align; }
  /// n rounded up to the next multiple of the alignment (modulo 2^32).
  unsigned align(unsigned n) const;

  /// True for the accesses whose bytes lie in the POU's frame: 1 and 6 to 10.
  static bool isStackParameter(Access access);

  /// Programs, functions, function blocks and actions by name; owned.
  CallableMap& callables() { return callables_; }
  const CallableMap& callables() const { return callables_; }
  /// Type declarations by name; owned.
  DeclarationMap& types() { return types_; }
  const DeclarationMap& types() const { return types_; }
  /// Global and persistent global declarations by name; owned.
  DeclarationMap& global() { return global_; }
  const DeclarationMap& global() const { return global_; }

  Memory& globalMem() { return globalMem_; }
  const Memory& globalMem() const { return globalMem_; }
  Memory& globalMemPersist() { return globalMemPersist_; }
  const Memory& globalMemPersist() const { return globalMemPersist_; }

  /// Trees of the global variables; owned.
  VariableList& globalVars() { return globalVars_; }
  const VariableList& globalVars() const { return globalVars_; }
  /// Trees of the persistent global variables; owned.
  VariableList& globalVarsPersist() { return globalVarsPersist_; }
  const VariableList& globalVarsPersist() const { return globalVarsPersist_; }

  /// Guards globalMem() and globalMemPersist() among compiled code, the
  /// symbol manager and the host.
  Pt::System::Mutex& globalMutex() { return globalMutex_; }
  /// What the unit and its program instances may take in all; its
  /// charges are the loader's, the instances' and the host's.
  MemoryBudget& memoryBudget() { return memoryBudget_; }
  const MemoryBudget& memoryBudget() const { return memoryBudget_; }

  /// Deletes every type and global declaration. The variable trees, the
  /// callables and the memories stay; UDT variables cannot be built after it.
  void strip();

private:
  std::string name_;
  std::uint64_t version_;
  CallableMap callables_;
  DeclarationMap types_;
  DeclarationMap global_;
  Pt::System::Mutex globalMutex_;
  Memory globalMem_;         // guarded by globalMutex_ while programs run
  Memory globalMemPersist_;  // guarded by globalMutex_ while programs run
  VariableList globalVars_;
  VariableList globalVarsPersist_;
  std::string file_;
  bool debug_ = true;
  bool hasAllInfo_ = false;
  bool memProtection_ = true;
  std::string nativeLib_;
  unsigned align_ = 1;
  MemoryBudget memoryBudget_;
};

}  // namespace kivo::vm
