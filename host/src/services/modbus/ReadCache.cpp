#include "ReadCache.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

#include <kivo/vm/VirtualMachine.h>

#include <algorithm>

namespace kivo::host::modbus {

ReadCache::ReadCache(Controller& controller, const ModbusMap& map, std::chrono::nanoseconds maxAge)
    : controller_(controller), map_(map), maxAge_(maxAge) {
  reset();
}

void ReadCache::reset() {
  slots_.assign(map_.entries().size(), Slot{});
  const auto maxAge = maxAge_;
  const auto& controller = controller_;
  const auto& map = map_;
  const auto& options = controller.options();
  const auto& programs = controller.programs();
  // Each program's task runs at its own period or the controller's.
  const auto periodOf = [&](std::size_t i) {
    const auto own = options.programPeriods.find(programs[i]->name());
    return own != options.programPeriods.end() ? own->second : options.period;
  };
  std::chrono::nanoseconds shortest = kLongestAge;
  for (std::size_t i = 0; i < programs.size(); ++i) shortest = std::min(shortest, periodOf(i));
  for (const MapEntry& entry : map.entries()) {
    // A program's own memory changes with its cycles; a global with any.
    std::chrono::nanoseconds longest = shortest;
    if (vm::VirtualMachine::isBaseStack(entry.section) && entry.section < programs.size())
      longest = std::min<std::chrono::nanoseconds>(periodOf(entry.section), kLongestAge);
    if (maxAge.count() > 0) longest = std::min(longest, maxAge);
    slots_[slot(entry)].longestAge = longest;
  }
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
