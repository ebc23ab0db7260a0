#include <kivo/vm/MemoryBudget.h>

#include <algorithm>
#include <stdexcept>

namespace kivo::vm {

void MemoryBudget::charge(std::uint64_t bytes, const std::string& what) {
  if (!tryCharge(bytes)) refuse(bytes, what);
}

bool MemoryBudget::tryCharge(std::uint64_t bytes) {
  const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (used > limit || bytes > limit - used) return false;
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
}

void MemoryBudget::checkFits(std::uint64_t bytes, const std::string& what) const {
  if (bytes > limit_.load(std::memory_order_relaxed)) refuse(bytes, what);
}

void MemoryBudget::refuse(std::uint64_t bytes, const std::string& what) const {
  throw std::runtime_error("error R1007: Not enough memory to run this program: " + what + ": " +
                           std::to_string(bytes) + " bytes, but the application's memory budget of " +
                           std::to_string(limit()) + " bytes has " +
                           std::to_string(limit() - std::min(used(), limit())) + " left");
}

}  // namespace kivo::vm
