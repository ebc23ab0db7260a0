#pragma once

#include <kivo/host/Api.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::vm {
class Unit;
}

namespace kivo::host {

/// One retained variable as the persist file records it: its path, the
/// signature of its type and where its bytes lie in the persistent global
/// memory. Structures are split into their members; arrays, strings and
/// function block instances are kept whole.
struct RetainedVariable {
  std::string path;  ///< ".name", ".name.member"
  std::string type;  ///< e.g. "DINT:4", "ARRAY[0..7] OF INT:2:16", "FB TON:48"
  std::uint32_t offset = 0;
  std::uint32_t size = 0;

  friend bool operator==(const RetainedVariable&, const RetainedVariable&) = default;
};

/// The retained layout of the unit, from its persistent global
/// declarations in name order. Variables that do not lie wholly inside the
/// persistent global memory are left out. Empty for a unit loaded without
/// its declarations.
KIVO_HOST_API std::vector<RetainedVariable> retainedLayout(const vm::Unit& unit);

/// The persist file of one unit: its retained memory in two alternating
/// slots, so that a crash or a power cut while one slot is written leaves
/// the other loadable. The file is two slots of the same size (a multiple
/// of 4096 bytes); each slot holds, little-endian:
///
///     magic "KIVORTN\0", u32 format version (1), u32 header size (64),
///     u64 sequence number, u64 layout fingerprint, u32 slot size,
///     u32 layout length L, u32 data length D, u32 CRC-32C, 16 zero bytes;
///     the layout (L bytes: u32 count, then per variable u32 offset,
///     u32 size, u32 path length, path, u32 type length, type);
///     the data (D bytes: the persistent global memory).
///
/// The CRC-32C covers the header (with its CRC field as zero), the layout
/// and the data. Saving writes the slot that does not hold the newest good
/// snapshot and syncs it; loading takes the newest slot whose CRC is good.
/// A file that does not start with the magic is the older positional form:
/// the memory's bytes and nothing else.
///
/// Not thread-safe: one thread at a time, except that capture() may run on
/// a task thread while no write() runs.
class KIVO_HOST_API PersistFile {
public:
  /// Takes the layout and the size of the unit's persistent global memory,
  /// which must not change afterwards.
  PersistFile(vm::Unit& unit, std::string path);
  ~PersistFile();
  PersistFile(const PersistFile&) = delete;
  PersistFile& operator=(const PersistFile&) = delete;

  const std::string& path() const { return path_; }
  /// A hash of the retained layout (paths, types, offsets, sizes) and the
  /// size of the memory.
  std::uint64_t fingerprint() const { return fingerprint_; }
  /// The sequence number of the newest snapshot restored or written; 0
  /// before either.
  std::uint64_t sequence() const { return sequence_; }

  /// Removes the temporary files that a save replacing the file as a whole
  /// leaves beside it when the process dies before the rename: the file's
  /// name followed by ".tmp-" and six letters or digits, in its folder.
  /// Returns the paths removed. Only for a file that no other process saves.
  std::vector<std::string> removeTemporaries();

  /// First removes what a save that was cut short left behind
  /// (removeTemporaries(), each named in a warning to warn). Then restores
  /// the persistent global memory from the newest good slot,
  /// writing it under the unit's global lock. A snapshot of another layout
  /// is restored by path and type: variables of the same path and type keep
  /// their values, new ones their initial values, and every variable
  /// dropped or retyped is named in a warning to warn. The positional form
  /// is restored by position, as far as it goes, with a warning when its
  /// size differs. A missing file changes nothing and answers false.
  /// Throws std::runtime_error when the file exists but cannot be read or
  /// holds no intact snapshot; the memory is then unchanged.
  bool restore(std::ostream& warn);

  /// Copies the persistent global memory into the snapshot, holding the
  /// unit's global lock for the copy and doing nothing else under it;
  /// allocates nothing.
  void capture() noexcept;
  /// Writes the last captured snapshot into the older slot and syncs it. A
  /// file without this layout's slots (none yet, the positional form, a
  /// snapshot of another size) is replaced as a whole: a new file beside it
  /// is written (closed on exec), synced and renamed over it, keeping the
  /// old file's permissions. Throws std::runtime_error on any failure; the file then
  /// still holds its last good snapshot.
  void write();
  /// capture() and write().
  void save();

private:
  enum class FileState { Unknown, Replace, InPlace };

  void sealSlot(std::uint64_t sequence);
  void replaceFile();
  bool writeInPlace();
  void inspect();

  vm::Unit& unit_;
  std::string path_;
  std::vector<RetainedVariable> layout_;
  std::uint64_t fingerprint_ = 0;
  std::size_t dataOffset_ = 0;
  std::size_t slotSize_ = 0;
  std::vector<unsigned char> slot_;  // header, layout, data: the next slot to write
  FileState state_ = FileState::Unknown;
  int newestSlot_ = 0;               // with InPlace: the slot holding the newest good snapshot
  std::uint64_t sequence_ = 0;
};

/// Restores the unit's persistent global memory from the file: PersistFile::restore.
KIVO_HOST_API bool restorePersistentFile(vm::Unit& unit, const std::string& path, std::ostream& warn);

/// Throws std::runtime_error unless a file can be saved at path (its folder
/// exists and may be written), so that a run does not learn only at its
/// end that its persistent globals cannot be kept.
KIVO_HOST_API void checkPersistentFileWritable(const std::string& path);

/// Saves the unit's persistent global memory into the file's older slot:
/// PersistFile::save.
KIVO_HOST_API void savePersistentFile(vm::Unit& unit, const std::string& path);

}  // namespace kivo::host
