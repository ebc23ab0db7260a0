#pragma once

#include <Pt/Api.h>

#include <cstdint>
#include <string>

namespace Pt::System {

/// Which version of a file is there. A writer that makes a new file and
/// renames it over the old one gives it a new inode, so two versions are
/// told apart even within the file system's time resolution.
struct KIVO_PT_API FileVersion {
  bool exists = false;
  std::uint64_t inode = 0;
  std::int64_t mtimeNs = 0;

  /// The version of the file now; exists is false when there is none.
  static FileVersion of(const std::string& file);

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

}  // namespace Pt::System
