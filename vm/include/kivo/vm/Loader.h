#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/MemoryBudget.h>

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace kivo::vm {

class Unit;

/// Reads one unit image from a stream into a new Unit. Lives for one load
/// and holds the flag that asks for all declarations. The stream is
/// untrusted: a stream that ends inside a record, records nested deeper
/// than kMaxNesting, or a variable tree that cannot be built end the load
/// with an exception and leave nothing behind; nothing is allocated for a
/// count or length before the data it announces has been read. Not shared
/// between threads; several loaders may run at once on separate streams.
class KIVO_VM_API Loader {
public:
  /// The deepest nesting of parameter records (STRUCT members, ARRAY
  /// elements) accepted; a top-level declaration is level 1.
  static constexpr unsigned kMaxNesting = 64;

  /// memoryLimit: the new unit's memory budget (MemoryBudget). The global
  /// memories, static images and sections and the global variable trees
  /// are charged to it as they are read; a frame or a declaration larger
  /// than the whole budget fails the load.
  explicit Loader(bool allInfo, std::uint64_t memoryLimit = MemoryBudget::kDefaultLimit)
      : allInfo_(allInfo), memoryLimit_(memoryLimit) {}

  bool allInfo() const { return allInfo_; }

  /// Reads from the current position up to the end of the action section.
  /// Throws std::logic_error "error R1004: ..." for a wrong image version
  /// (or runtime revision with checkRuntime), std::runtime_error for a
  /// truncated or malformed image (with allInfo also a global variable
  /// whose bytes run past the end of its global or persistent global
  /// memory), or one that does not fit its budget.
  std::unique_ptr<Unit> load(std::istream& in, bool checkRuntime) const;

private:
  bool allInfo_;
  std::uint64_t memoryLimit_;
};

}  // namespace kivo::vm
