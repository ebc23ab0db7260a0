#include "MemoryMap.h"

#include <kivo/ga/server/Device.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>

#include <Pt/System/Mutex.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kivo::ga::server {
namespace {

constexpr std::uint32_t kGlobal = protocol::kGlobalSection;
constexpr std::uint32_t kPersistent = protocol::kPersistentSection;

std::uint64_t alignUp(std::uint64_t n, std::uint64_t align) { return (n + align - 1) / align * align; }

}  // namespace

// Where a range lies: a byte vector of the unit, or a program.
struct MemoryMap::Place {
  std::vector<unsigned char>* memory = nullptr;
  const Program* program = nullptr;
  std::size_t index = 0;  // of the program
};

// Holds at most one lock, the global lock or a program's; taking another
// releases the one held first, so that the server never holds two (the
// programs take the global lock inside their cycles).
class MemoryMap::OneLock {
public:
  explicit OneLock(MemoryMap& map) : map_(map) {}
  OneLock(const OneLock&) = delete;
  OneLock& operator=(const OneLock&) = delete;
  ~OneLock() { release(); }

  // held_ records which lock is held from one call to the next, which the
  // lock analysis does not follow.
  bool hold(const Place& place) KIVO_NO_THREAD_SAFETY_ANALYSIS {
    const int key = place.memory != nullptr ? kGlobalKey : static_cast<int>(place.index);
    if (key == held_) return true;
    release();
    if (key == kGlobalKey)
      map_.unit_.globalMutex().lock();
    else if (!map_.device_.lockProgram(place.index))
      return false;
    held_ = key;
    return true;
  }

private:
  static constexpr int kNone = -2;
  static constexpr int kGlobalKey = -1;

  void release() noexcept KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (held_ == kGlobalKey)
      map_.unit_.globalMutex().unlockNoThrow();
    else if (held_ >= 0)
      map_.device_.unlockProgram(static_cast<std::size_t>(held_));
    held_ = kNone;
  }

  MemoryMap& map_;
  int held_ = kNone;
};

MemoryMap::MemoryMap(Device& device) : device_(device), unit_(device.unit()) {
  const std::vector<vm::ProgramInfo*>& programs = device.programs();
  const std::uint64_t align = unit_.align();
  programs_.reserve(programs.size());
  for (vm::ProgramInfo* info : programs) {
    Program program;
    program.info = info;
    if (info != nullptr) {
      // The instance variables are variables() without some, in the same
      // order: walking both at once finds each one's index.
      const std::vector<vm::Variable*>& all = info->variables();
      std::uint64_t s = 0;
      std::uint32_t k = 0;
      for (vm::Variable* v : info->instanceVariables()) {
        while (k < all.size() && all[k] != v) ++k;
        Slot slot{s, v->size()};
        if (k < all.size()) {
          slot.bytes = std::as_const(*info).variableAddress(k);
          slot.writable = info->variableAddress(k);
        }
        program.slots.push_back(slot);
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
  } else if (range.section >= kPersistent) {
    place.memory = &unit_.globalMemPersist();
  } else if (range.section < programs_.size() && programs_[range.section].info != nullptr) {
    place.program = &programs_[range.section];
    place.index = range.section;
  }
  return place;
}

bool MemoryMap::fits(const protocol::Range& range, bool forWrite) const {
  const Place place = locate(range);
  const std::uint64_t end = std::uint64_t{range.offset} + range.size;
  if (place.memory != nullptr) return end <= place.memory->size();
  if (place.program == nullptr || end > place.program->size) return false;
  // A variable whose bytes the instance cannot show (or, for a write, take)
  // cannot be served.
  bool whole = true;
  eachPiece(*place.program, range, [&whole, forWrite](const Slot& slot, std::uint64_t, std::uint64_t, std::uint64_t) {
    if ((forWrite ? slot.writable : slot.bytes) == nullptr) whole = false;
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
    copy(*slot, from - slot->offset, from - begin, to - from);
  }
}

bool MemoryMap::read(std::span<const protocol::Range> ranges, unsigned char* out) const {
  OneLock lock(const_cast<MemoryMap&>(*this));
  for (const protocol::Range& range : ranges) {
    if (range.size == 0) continue;
    const Place place = locate(range);
    if (!lock.hold(place)) return false;
    if (place.memory != nullptr) {
      std::memcpy(out, place.memory->data() + range.offset, range.size);
    } else {
      std::memset(out, 0, range.size);
      eachPiece(*place.program, range, [out](const Slot& slot, std::uint64_t in, std::uint64_t at, std::uint64_t n) {
        if (slot.bytes != nullptr) std::memcpy(out + at, slot.bytes + in, n);
      });
    }
    out += range.size;
  }
  return true;
}

bool MemoryMap::write(std::span<const protocol::Range> ranges, const unsigned char* data) {
  OneLock lock(*this);
  for (const protocol::Range& range : ranges) {
    if (range.size == 0) continue;
    const Place place = locate(range);
    if (!lock.hold(place)) return false;
    if (place.memory != nullptr) {
      std::memcpy(place.memory->data() + range.offset, data, range.size);
    } else {
      eachPiece(*place.program, range, [data](const Slot& slot, std::uint64_t in, std::uint64_t at, std::uint64_t n) {
        if (slot.writable != nullptr) std::memcpy(slot.writable + in, data + at, n);
      });
    }
    data += range.size;
  }
  return true;
}

}  // namespace kivo::ga::server
