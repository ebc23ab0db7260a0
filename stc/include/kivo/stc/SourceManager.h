#pragma once

/// The source files of one compilation and the mapping from offsets to lines
/// and columns. A SourceManager owns its files' text; locations and ranges
/// are small values that name a file by its index. Not shared between
/// threads while files are being added; const operations may run in parallel.

#include <kivo/stc/Api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::stc {

/// A byte offset in one file of a SourceManager.
struct SourceLocation {
  std::uint32_t file = 0;
  std::uint32_t offset = 0;
};

/// Half-open byte range [begin, end) inside one file.
struct SourceRange {
  SourceLocation begin;
  SourceLocation end;
};

/// Line and column (both counted from 1, columns in bytes) of a location.
struct LineColumn {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

/// One source file: its name as given by the caller and its text.
class KIVO_STC_API SourceFile {
 public:
  SourceFile(std::string name, std::string text);

  const std::string& name() const { return name_; }
  std::string_view text() const { return text_; }
  LineColumn lineColumn(std::uint32_t offset) const;
  /// The text of a line (1-based) without its line break; empty past the end.
  std::string_view lineText(std::uint32_t line) const;

 private:
  std::string name_;
  std::string text_;
  std::vector<std::uint32_t> lineStarts_;
};

class KIVO_STC_API SourceManager {
 public:
  /// Largest file accepted; offsets are 32 bits wide.
  static constexpr std::size_t kMaxFileSize = std::size_t{1} << 30;

  /// Adds a file and answers its index. Throws std::length_error when the
  /// text is larger than kMaxFileSize.
  std::uint32_t addFile(std::string name, std::string text);
  /// Adds a file of a library: its POUs give way to the application's POUs
  /// of the same name, and only those the application uses are compiled.
  std::uint32_t addLibraryFile(std::string name, std::string text);
  bool isLibrary(std::uint32_t index) const { return index < library_.size() && library_[index]; }
  std::size_t fileCount() const { return files_.size(); }
  const SourceFile& file(std::uint32_t index) const { return *files_.at(index); }
  LineColumn lineColumn(SourceLocation location) const;

 private:
  std::vector<std::unique_ptr<SourceFile>> files_;
  std::vector<bool> library_;
};

}  // namespace kivo::stc
