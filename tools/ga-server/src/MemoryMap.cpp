#include "MemoryMap.h"

#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>

#include <Pt/System/Mutex.h>

#include <algorithm>
#include <cstring>

namespace kivo::ga::server {
namespace {

constexpr std::uint32_t kGlobal = protocol::kGlobalSection;
constexpr std::uint32_t kPersistent = protocol::kPersistentSection;

std::uint64_t alignUp(std::uint64_t n, std::uint64_t align) { return (n + align - 1) / align * align; }

// Holds at most one lock; taking another releases the one held first, so
// that the server never holds two (the programs take the global lock while
// they hold their own).
class OneLock {
public:
  OneLock() = default;
  OneLock(const OneLock&) = delete;
  OneLock& operator=(const OneLock&) = delete;
  ~OneLock() {
    if (held_ != nullptr) held_->unlockNoThrow();
  }
  void hold(Pt::System::Mutex& mutex) {
    if (held_ == &mutex) return;
    if (held_ != nullptr) held_->unlock();
    held_ = nullptr;
    mutex.lock();
    held_ = &mutex;
  }

private:
  Pt::System::Mutex* held_ = nullptr;
};

}  // namespace

// Where a range lies: a byte vector of the unit, or a program.
struct MemoryMap::Place {
  std::vector<unsigned char>* memory = nullptr;
  const Program* program = nullptr;
  Pt::System::Mutex* mutex = nullptr;
};

MemoryMap::MemoryMap(vm::Unit& unit, const std::vector<vm::ProgramInfo*>& programs) : unit_(unit) {
  const std::uint64_t align = unit.align();
  programs_.reserve(programs.size());
  for (vm::ProgramInfo* info : programs) {
    Program program;
    program.info = info;
    if (info != nullptr) {
      const std::vector<vm::Variable*>& all = info->variables();
      std::uint64_t s = 0;
      for (vm::Variable* v : info->instanceVariables()) {
        const auto k = static_cast<std::uint32_t>(std::find(all.begin(), all.end(), v) - all.begin());
        program.slots.push_back({s, v->size(), info->variableAddress(k)});
        s = alignUp(s + v->size(), align);
      }
      program.size = s;
    }
    programs_.push_back(std::move(program));
  }
}

std::uint64_t MemoryMap::programSize(std::uint32_t program) const {
  return program < programs_.size() ? programs_[program].size : 0;
}

MemoryMap::Place MemoryMap::locate(const protocol::Range& range) const {
  Place place;
  if (range.section == kGlobal) {
    place.memory = &unit_.globalMem();
    place.mutex = &unit_.globalMutex();
  } else if (range.section >= kPersistent) {
    place.memory = &unit_.globalMemPersist();
    place.mutex = &unit_.globalMutex();
  } else if (range.section < programs_.size() && programs_[range.section].info != nullptr) {
    place.program = &programs_[range.section];
    place.mutex = &place.program->info->mutex();
  }
  return place;
}

bool MemoryMap::fits(const protocol::Range& range) const {
  const Place place = locate(range);
  const std::uint64_t end = std::uint64_t{range.offset} + range.size;
  if (place.memory != nullptr) return end <= place.memory->size();
  if (place.program == nullptr || end > place.program->size) return false;
  // A variable whose bytes the instance cannot show cannot be served.
  bool whole = true;
  eachPiece(*place.program, range, [&whole](unsigned char* bytes, std::uint64_t, std::uint64_t) {
    if (bytes == nullptr) whole = false;
  });
  return whole;
}

template <class Copy>
void MemoryMap::eachPiece(const Program& program, const protocol::Range& range, Copy&& copy) const {
  const std::uint64_t begin = range.offset;
  const std::uint64_t end = begin + range.size;
  // The last variable starting at or before the range, then every one
  // that starts inside it.
  auto slot = std::upper_bound(program.slots.begin(), program.slots.end(), begin,
                               [](std::uint64_t at, const Slot& s) { return at < s.offset; });
  if (slot != program.slots.begin()) --slot;
  for (; slot != program.slots.end() && slot->offset < end; ++slot) {
    const std::uint64_t from = std::max(begin, slot->offset);
    const std::uint64_t to = std::min(end, slot->offset + slot->size);
    if (from >= to) continue;
    copy(slot->bytes == nullptr ? nullptr : slot->bytes + (from - slot->offset), from - begin, to - from);
  }
}

void MemoryMap::read(std::span<const protocol::Range> ranges, unsigned char* out) const {
  OneLock lock;
  for (const protocol::Range& range : ranges) {
    if (range.size == 0) continue;
    const Place place = locate(range);
    lock.hold(*place.mutex);
    if (place.memory != nullptr) {
      std::memcpy(out, place.memory->data() + range.offset, range.size);
    } else {
      std::memset(out, 0, range.size);
      eachPiece(*place.program, range, [out](unsigned char* bytes, std::uint64_t at, std::uint64_t n) {
        if (bytes != nullptr) std::memcpy(out + at, bytes, n);
      });
    }
    out += range.size;
  }
}

void MemoryMap::write(std::span<const protocol::Range> ranges, const unsigned char* data) {
  OneLock lock;
  for (const protocol::Range& range : ranges) {
    if (range.size == 0) continue;
    const Place place = locate(range);
    lock.hold(*place.mutex);
    if (place.memory != nullptr) {
      std::memcpy(place.memory->data() + range.offset, data, range.size);
    } else {
      eachPiece(*place.program, range, [data](unsigned char* bytes, std::uint64_t at, std::uint64_t n) {
        if (bytes != nullptr) std::memcpy(bytes, data + at, n);
      });
    }
    data += range.size;
  }
}

}  // namespace kivo::ga::server
