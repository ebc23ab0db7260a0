#pragma once

#include <kivo/host/Api.h>

#include <iosfwd>
#include <string>

namespace kivo::vm {
class Unit;
}

namespace kivo::host {

/// Restores the unit's persistent global memory from the file, holding the
/// unit's global lock for the copy. A missing file changes nothing and
/// answers false. A file whose size differs from the memory is restored by
/// position, as far as it goes, and a warning naming both sizes goes to
/// warn. Throws std::runtime_error when the file exists but cannot be read.
KIVO_HOST_API bool restorePersistentFile(vm::Unit& unit, const std::string& path, std::ostream& warn);

/// Throws std::runtime_error unless a file can be saved at path (its folder
/// exists and may be written), so that a run does not learn only at its
/// end that its persistent globals cannot be kept.
KIVO_HOST_API void checkPersistentFileWritable(const std::string& path);

/// Saves the unit's persistent global memory (copied under the unit's
/// global lock) so that the file holds either its old contents or the new
/// ones, never a part: the bytes go to a new file in the same directory,
/// which is flushed to disk and then renamed over the old one. Throws
/// std::runtime_error, leaving the old file as it was, on any failure.
KIVO_HOST_API void savePersistentFile(vm::Unit& unit, const std::string& path);

}  // namespace kivo::host
