#pragma once

#include "ModbusMap.h"

#include <kivo/host/Api.h>
#include <kivo/host/CycleLock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kivo::host {
class Controller;
}

namespace kivo::host::modbus {

/// The values of a map's entries as the last copy between two cycles found
/// them, so that the clients' reads between the same two cycles do not
/// each take the cycle lock. An entry's value is fresh while no cycle of a
/// program it depends on (every program for a global) has ended since, no
/// Modbus write has landed, and it is younger than its longest age: one
/// cycle period of those programs (the shortest of them for a global), at
/// most 100 ms, and at most the age asked for. Other writers (remote
/// access, the web API, the debugger) change memory without the cache
/// knowing, often while the program is paused and no cycle ends: what they
/// write shows in a read one period later at the latest.
/// Shared by the connection threads of one server; any thread.
class KIVO_HOST_API ReadCache {
public:
  static constexpr std::chrono::milliseconds kLongestAge{100};

  /// maxAge shortens the entries' longest age; zero or less leaves it at
  /// one period.
  ReadCache(Controller& controller, const ModbusMap& map, std::chrono::nanoseconds maxAge);

  /// Forgets every copy and works the entries' ages out again, for a map
  /// rebuilt against a changed application. No other thread may use the
  /// cache meanwhile.
  void reset();

  /// How long a copy of the entry is used at most.
  std::chrono::nanoseconds longestAge(const MapEntry& entry) const { return slots_[slot(entry)].longestAge; }

  /// The stamp of an entry's memory now: the cycles ended of the programs
  /// it depends on. Read it under the cycle locks for put().
  std::uint64_t cycles(const MapEntry& entry) const;
  /// Under the cache's lock (lock()/unlock()): the entry's bytes when fresh.
  bool get(const MapEntry& entry, unsigned char* bytes) const;
  void put(const MapEntry& entry, std::uint64_t cycles, std::uint64_t generation, const unsigned char* bytes);
  /// A write landed: nothing cached before is fresh.
  void invalidate() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  /// Held by the one reader that copies values for the cache; taken before
  /// the cycle locks, with a bounded wait.
  CycleLock& refreshMutex() { return refresh_; }

private:
  struct Slot {
    bool valid = false;
    std::uint64_t cycles = 0;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point taken;
    std::chrono::nanoseconds longestAge{0};
    std::array<unsigned char, 8> bytes{};
  };
  std::size_t slot(const MapEntry& entry) const { return static_cast<std::size_t>(&entry - map_.entries().data()); }

  Controller& controller_;
  const ModbusMap& map_;
  std::chrono::nanoseconds maxAge_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;
  CycleLock refresh_;  // a timed lock the sanitizers follow
  std::vector<Slot> slots_;
};

}  // namespace kivo::host::modbus
