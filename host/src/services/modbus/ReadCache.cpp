#include "ReadCache.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/VirtualMachine.h>

#include <algorithm>

namespace kivo::host::modbus {

ReadCache::ReadCache(Controller& controller, const ModbusMap& map, std::chrono::nanoseconds maxAge)
    : controller_(controller), map_(map), slots_(map.entries().size()) {
  std::chrono::nanoseconds longest = std::min<std::chrono::nanoseconds>(controller.options().period, kLongestAge);
  if (maxAge.count() > 0) longest = std::min(longest, maxAge);
  for (Slot& s : slots_) s.longestAge = longest;
}

std::uint64_t ReadCache::cycles(const MapEntry& entry) const {
  const auto& programs = controller_.programs();
  if (vm::VirtualMachine::isBaseStack(entry.section) && entry.section < programs.size())
    return programs[entry.section]->cycles();
  std::uint64_t sum = 0;
  for (const auto& p : programs) sum += p->cycles();
  return sum;
}

bool ReadCache::get(const MapEntry& entry, unsigned char* bytes) const {
  const Slot& s = slots_[slot(entry)];
  if (!s.valid || s.generation != generation() || s.cycles != cycles(entry) ||
      std::chrono::steady_clock::now() - s.taken >= s.longestAge)
    return false;
  std::copy(s.bytes.begin(), s.bytes.end(), bytes);
  return true;
}

void ReadCache::put(const MapEntry& entry, std::uint64_t cycles, std::uint64_t generation, const unsigned char* bytes) {
  Slot& s = slots_[slot(entry)];
  s.valid = true;
  s.cycles = cycles;
  s.generation = generation;
  s.taken = std::chrono::steady_clock::now();
  std::copy(bytes, bytes + s.bytes.size(), s.bytes.begin());
}

}  // namespace kivo::host::modbus
