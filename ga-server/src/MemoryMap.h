#pragma once

#include <kivo/ga/Protocol.h>

#include <cstdint>
#include <span>
#include <vector>

namespace kivo::vm {
class ProgramInfo;
class Unit;
}  // namespace kivo::vm

namespace kivo::ga::server {

class Device;

/// The application's memories as the remote access client sees them: the
/// unit's global and persistent global memory as they are, and for program
/// n a section made of program n's instance variables laid out one after
/// the other, each starting at the running offset rounded up to the unit's
/// alignment (the padding reads as zero and takes no writes).
///
/// Built once from a device, which must outlive it. read() and write() take
/// the unit's global lock or the device's lock of a program around each run
/// of ranges of the same section, never two at once, so they can run on any
/// thread beside the programs' tasks.
class MemoryMap {
public:
  explicit MemoryMap(Device& device);

  /// Whether the whole range lies in its section (a section that does not
  /// exist holds nothing; an empty range fits every section that exists),
  /// and, for a write, whether its bytes take writes: a program instance
  /// that answers null to the non-const variableAddress is read-only.
  bool fits(const protocol::Range& range, bool forWrite = false) const;
  /// The size of a program's section; 0 for a program that does not exist.
  std::uint64_t programSize(std::uint32_t program) const;

  /// Copies every range, back to back, into out. Every range must fit.
  /// False when a program's memory could not be held still (out is then
  /// incomplete).
  bool read(std::span<const protocol::Range> ranges, unsigned char* out) const;
  /// Copies data, back to back, into every range. Every range must fit.
  /// False when a program's memory could not be held still: the ranges
  /// before it are written, that one and those after it are not.
  bool write(std::span<const protocol::Range> ranges, const unsigned char* data);

private:
  struct Slot {
    std::uint64_t offset = 0;  // in the program's section
    std::uint32_t size = 0;
    const unsigned char* bytes = nullptr;  // null: the variable lies outside the instance
    unsigned char* writable = nullptr;     // null as well for a read-only instance
  };
  struct Program {
    vm::ProgramInfo* info = nullptr;
    std::vector<Slot> slots;  // by offset
    std::uint64_t size = 0;
  };
  struct Place;
  class OneLock;

  Place locate(const protocol::Range& range) const;
  // Calls copy(slot, offset in the slot, offset in the range, count) for
  // every piece of a program range that lies in a variable.
  template <class Copy>
  void eachPiece(const Program& program, const protocol::Range& range, Copy&& copy) const;

  Device& device_;
  vm::Unit& unit_;
  std::vector<Program> programs_;
};

}  // namespace kivo::ga::server
