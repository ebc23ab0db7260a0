#pragma once

#include <kivo/vm/Api.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kivo::vm {

/// How much memory one loaded unit may take, whatever its image declares:
/// variables, frames, static blocks, global and persistent memory and the
/// machines' stacks together. Every part is charged before it is allocated,
/// so an image whose sizes do not fit fails with one clear error naming the
/// part that was too large, before anything of that size exists. The unit
/// owns its budget; the host sets the limit when it loads the unit.
///
/// Thread rules: every operation is safe from any thread.
class KIVO_VM_API MemoryBudget {
public:
  /// Enough for every real application of a controller, far below what
  /// a hostile image would ask for.
  static constexpr std::uint64_t kDefaultLimit = std::uint64_t{256} << 20;

  explicit MemoryBudget(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  /// Only before anything is charged (the loader sets it first).
  void setLimit(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  /// Takes bytes for what ("the frame of program 'Main'"). Throws
  /// std::runtime_error "error R1007: Not enough memory to run this
  /// program: ..." naming what, its size and the limit when they do not
  /// fit; nothing is taken then.
  void charge(std::uint64_t bytes, const std::string& what);
  /// Takes bytes if they fit; false, with nothing taken, otherwise.
  bool tryCharge(std::uint64_t bytes);
  /// Throws the error charge() throws, for what of bytes in all.
  [[noreturn]] void refuse(std::uint64_t bytes, const std::string& what) const;
  /// Gives back bytes charged before.
  void release(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  /// Throws as charge() when bytes alone could never fit; takes nothing.
  void checkFits(std::uint64_t bytes, const std::string& what) const;

private:
  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace kivo::vm
