#pragma once

/// The one sink every pass of the compiler reports into. It keeps the
/// diagnostics in the order they were reported, resolved to file, line and
/// column, and prints them as `FILE:LINE:COL: error: TEXT` followed by the
/// source line and a caret. One instance per compilation, used by one thread.

#include <kivo/stc/Api.h>
#include <kivo/stc/SourceManager.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::stc {

enum class Severity { Warning, Error };

struct Diagnostic {
  Severity severity = Severity::Error;
  SourceRange range;
  std::string file;  ///< the file's name as given to the SourceManager
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string message;
};

class KIVO_STC_API Diagnostics {
 public:
  explicit Diagnostics(const SourceManager& sources) : sources_(sources) {}

  void error(SourceRange range, std::string message);
  void warning(SourceRange range, std::string message);
  void report(Severity severity, SourceRange range, std::string message);

  const std::vector<Diagnostic>& all() const { return diagnostics_; }
  std::size_t errorCount() const { return errors_; }
  bool hasErrors() const { return errors_ != 0; }

  /// Orders the diagnostics by file and position (stable for equal places).
  void sortByLocation();
  /// Prints one diagnostic with its source line and caret.
  void print(std::ostream& out, const Diagnostic& diagnostic) const;
  /// Prints every diagnostic in report order.
  void printAll(std::ostream& out) const;
  /// `FILE:LINE:COL: error: TEXT` without the source lines.
  static std::string headline(const Diagnostic& diagnostic);

 private:
  const SourceManager& sources_;
  std::vector<Diagnostic> diagnostics_;
  std::size_t errors_ = 0;
};

}  // namespace kivo::stc
