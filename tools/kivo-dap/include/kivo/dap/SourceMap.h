#pragma once

// The source map of an application manifest (NAME.app.json): which ST file
// and lines each POU and action was compiled from, and the lines that hold
// a statement.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dap {

/// The manifest cannot be read as a source map.
class SourceMapError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Where a breakpoint asked for at a file line lands.
struct BreakpointPlace {
  std::string pou;
  std::int32_t line = 0;  // the line of the statement, in the same file
  bool moved = false;     // the asked line held no statement
};

class SourceMap {
public:
  struct Entry {
    std::string file;
    std::string pou;
    std::int32_t line = 0;
    std::vector<std::int32_t> statementLines;  // ascending
  };

  /// Parses the manifest's text. Throws SourceMapError when it is not JSON
  /// or its sourceMap is missing or malformed.
  static SourceMap parse(std::string_view manifestText);
  /// Reads and parses the file; throws SourceMapError when it cannot.
  static SourceMap load(const std::string& manifestPath);

  const std::vector<Entry>& entries() const { return entries_; }

  /// The statement at or after the line in the file. The file matches an
  /// entry's file by the same path, or else by the same last component when
  /// only one file of the map has it. Nothing when no statement follows, or
  /// the file is not in the map.
  std::optional<BreakpointPlace> place(std::string_view file, std::int32_t line) const;
  /// The file a POU or action was compiled from; nothing for an unknown one.
  std::optional<std::string> fileOf(std::string_view pou) const;

private:
  std::optional<std::string> matchFile(std::string_view file) const;
  std::vector<Entry> entries_;
};

}  // namespace kivo::dap
