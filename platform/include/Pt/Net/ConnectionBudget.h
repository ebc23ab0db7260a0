#pragma once

#include <Pt/Api.h>
#include <Pt/Net/ServerLimits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Pt::Net {

/// Keeps a server inside its ServerLimits: connection slots taken and given
/// back, and buffer bytes reserved and released against the ceiling shared
/// by all its connections. The server decides what to close; the budget
/// only answers whether something still fits.
///
/// Thread rules: every operation is safe from any thread at any time, so a
/// server with a thread per connection shares one budget.
class KIVO_PT_API ConnectionBudget {
public:
  /// Throws std::invalid_argument when limits.maxConnections < 1 or
  /// limits.maxBufferedBytes is 0.
  explicit ConnectionBudget(const ServerLimits& limits);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  const ServerLimits& limits() const { return limits_; }

  /// Takes a connection slot; false (counted as refused) when all are taken.
  bool admit();
  /// Gives back a slot taken by admit().
  void leave();
  /// Slots taken now.
  int connections() const { return connections_.load(std::memory_order_relaxed); }
  /// Connections refused by admit() so far.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  /// Reserves bytes for a buffer; false, with nothing reserved, when they
  /// would pass the ceiling.
  bool reserve(std::size_t bytes);
  /// Gives back bytes reserved before.
  void release(std::size_t bytes);
  /// Bytes reserved now.
  std::size_t buffered() const { return buffered_.load(std::memory_order_relaxed); }

private:
  const ServerLimits limits_;
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::size_t> buffered_{0};
};

}  // namespace Pt::Net
