#pragma once

#include <kivo/vm/ProgramInfo.h>

#include <Pt/System/Library.h>
#include <Pt/System/Mutex.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

class Program;
class Unit;

/// The program instance of the virtual machine: the program's variable
/// tree, its frame image (frameSize bytes; values of frame accesses, and an
/// 8-byte pointer into the static block for every other variable) and its
/// static block (the values that carry over from cycle to cycle). Both
/// memories are laid out once, on creation, and never change size, so the
/// addresses handed out stay valid for the instance's life.
// Exported for the tests only; not part of the installed headers.
class KIVO_VM_API ProgramInfoImpl final : public ProgramInfo {
public:
  /// Builds the variables and lays out the memories, each part charged to
  /// the unit's memory budget before it is allocated (and given back on
  /// destruction). Throws what building the variable tree throws (an FB or
  /// UDT type the unit does not hold) and the budget's error for a part
  /// that does not fit.
  ProgramInfoImpl(Unit& unit, Program& program);
  ~ProgramInfoImpl() override;
  ProgramInfoImpl(const ProgramInfoImpl&) = delete;
  ProgramInfoImpl& operator=(const ProgramInfoImpl&) = delete;

  std::string name() const override;
  const std::vector<Variable*>& variables() const override { return variables_; }
  const std::vector<Variable*>& instanceVariables() const override { return instanceVariables_; }
  const unsigned char* variableAddress(std::uint32_t k) const override;
  unsigned char* variableAddress(std::uint32_t k) override;
  std::uint64_t memorySize() const override;
  bool debug() const override;
  Pt::System::Mutex& mutex() override { return mutex_; }
  kivo::task::Task* task() const override { return task_.load(std::memory_order_acquire); }
  void setTask(kivo::task::Task* task) override { task_.store(task, std::memory_order_release); }

  /// Opens the native image next to the unit's file and resolves the
  /// program's entry point. On failure throws std::runtime_error with the
  /// reason and prints nothing: the host that loads the program says it
  /// once, in its own words.
  void bind();

  Unit& unit() const { return *unit_; }
  Program& program() const { return *program_; }
  /// The native entry point; null until bound.
  void* entry() const { return entry_; }
  /// The frame image: guarded by mutex() while the program runs.
  std::vector<unsigned char>& frame() { return frame_; }
  const std::vector<unsigned char>& frame() const { return frame_; }
  /// The static block: guarded by mutex() while the program runs.
  std::vector<unsigned char>& staticBlock() { return staticBlock_; }
  const std::vector<unsigned char>& staticBlock() const { return staticBlock_; }

private:
  void buildVariables();
  void buildInstanceVariables();
  void layOut();
  void charge(std::uint64_t bytes, const std::string& what);

  Unit* unit_;
  Program* program_;
  void* entry_ = nullptr;
  std::vector<Variable*> variables_;  // owned
  std::vector<Variable*> instanceVariables_;
  std::vector<unsigned char> frame_;
  std::vector<unsigned char> staticBlock_;
  // Where the bytes of each entry of variables_ are, or null when they do
  // not lie inside frame_ or staticBlock_. Kept apart from the pointers in
  // the frame image, which writes into frame variables can reach.
  std::vector<unsigned char*> addresses_;
  Pt::System::Library library_;
  Pt::System::Mutex mutex_;
  std::atomic<kivo::task::Task*> task_{nullptr};
  std::uint64_t charged_ = 0;  // to the unit's memory budget
};

}  // namespace kivo::vm
