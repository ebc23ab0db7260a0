#pragma once

#include <Pt/Api.h>
#include <Pt/String.h>

#include <string>

namespace Pt::System {

/// A file-system path held as text, separator '/'. A plain value.
class KIVO_PT_API Path {
public:
  Path() = default;
  Path(const char* path) : path_(widen(path)) {}
  Path(const std::string& path) : path_(widen(path)) {}
  Path(const String& path) : path_(path) {}

  /// Appends a component with one separator between; returns *this.
  Path& append(const Path& component);
  /// The directory part: everything before the last separator ("/" for a
  /// file in the root, "." for a bare file name).
  Path dirName() const;
  /// The last component.
  Path baseName() const;

  const String& toString() const { return path_; }
  /// The 8-bit form (see Pt::narrow).
  std::string narrow() const { return Pt::narrow(path_); }
  bool empty() const { return path_.empty(); }

  friend bool operator==(const Path&, const Path&) = default;

private:
  String path_;
};

}  // namespace Pt::System
