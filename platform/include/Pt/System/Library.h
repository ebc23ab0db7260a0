#pragma once

#include <Pt/Api.h>
#include <Pt/System/Path.h>

#include <stdexcept>
#include <string>

namespace Pt::System {

/// The dynamic loader failed; what() carries the loader's own message.
class KIVO_PT_API OpenLibraryFailed : public std::runtime_error {
public:
  explicit OpenLibraryFailed(const std::string& message) : std::runtime_error(message) {}
  ~OpenLibraryFailed() override;
};

/// A shared library loaded into the process. Owns its handle: destruction
/// or close() unloads it. Moving transfers the handle; copying is not allowed.
/// Use from one thread at a time.
class KIVO_PT_API Library {
public:
  Library() = default;
  /// Loads the library; throws OpenLibraryFailed with the loader's message.
  explicit Library(const Path& path) { open(path); }
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  /// Loads the library (closing one held before); throws OpenLibraryFailed.
  void open(const Path& path);
  /// Unloads it; nothing if none is held.
  void close();
  /// The address of the exported symbol, or null if absent or not open.
  void* resolve(const char* symbol) const;
  void* resolve(const std::string& symbol) const { return resolve(symbol.c_str()); }

  bool isOpen() const { return handle_ != nullptr; }
  const Path& path() const { return path_; }

private:
  void* handle_ = nullptr;
  Path path_;
};

}  // namespace Pt::System
