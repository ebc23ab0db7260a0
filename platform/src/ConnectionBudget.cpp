#include <Pt/Net/ConnectionBudget.h>

#include <stdexcept>

namespace Pt::Net {

ConnectionBudget::ConnectionBudget(const ServerLimits& limits) : limits_(limits) {
  if (limits.maxConnections < 1) throw std::invalid_argument("a server needs room for at least one connection");
  if (limits.maxBufferedBytes == 0) throw std::invalid_argument("a server needs room for buffered bytes");
}

bool ConnectionBudget::admit() {
  int open = connections_.load(std::memory_order_relaxed);
  while (open < limits_.maxConnections) {
    if (connections_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed)) return true;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void ConnectionBudget::leave() { connections_.fetch_sub(1, std::memory_order_relaxed); }

bool ConnectionBudget::reserve(std::size_t bytes) {
  std::size_t held = buffered_.load(std::memory_order_relaxed);
  for (;;) {
    if (bytes > limits_.maxBufferedBytes - held) return false;
    if (buffered_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed)) return true;
  }
}

void ConnectionBudget::release(std::size_t bytes) { buffered_.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace Pt::Net
