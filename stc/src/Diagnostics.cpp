#include <kivo/stc/Diagnostics.h>

#include <algorithm>
#include <ostream>

namespace kivo::stc {

void Diagnostics::error(SourceRange range, std::string message) {
  report(Severity::Error, range, std::move(message));
}

void Diagnostics::warning(SourceRange range, std::string message) {
  report(Severity::Warning, range, std::move(message));
}

void Diagnostics::report(Severity severity, SourceRange range, std::string message) {
  Diagnostic d;
  d.severity = severity;
  d.range = range;
  if (range.begin.file < sources_.fileCount()) {
    const SourceFile& file = sources_.file(range.begin.file);
    d.file = file.name();
    const LineColumn lc = file.lineColumn(range.begin.offset);
    d.line = lc.line;
    d.column = lc.column;
  }
  d.message = std::move(message);
  if (severity == Severity::Error) ++errors_;
  diagnostics_.push_back(std::move(d));
}

std::string Diagnostics::headline(const Diagnostic& d) {
  return d.file + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
         (d.severity == Severity::Error ? "error: " : "warning: ") + d.message;
}

void Diagnostics::print(std::ostream& out, const Diagnostic& d) const {
  out << headline(d) << '\n';
  if (d.range.begin.file >= sources_.fileCount()) return;
  const std::string_view line = sources_.file(d.range.begin.file).lineText(d.line);
  // Control bytes would move the caret on a terminal; tabs are kept in both
  // lines so that the caret stays under its column.
  std::string shown(line);
  for (char& c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = ' ';
  }
  std::string caret;
  for (std::size_t i = 0; i + 1 < d.column && i < shown.size(); ++i) caret += shown[i] == '\t' ? '\t' : ' ';
  out << shown << '\n' << caret << "^\n";
}

void Diagnostics::sortByLocation() {
  std::stable_sort(diagnostics_.begin(), diagnostics_.end(), [](const Diagnostic& a, const Diagnostic& b) {
    if (a.range.begin.file != b.range.begin.file) return a.range.begin.file < b.range.begin.file;
    return a.range.begin.offset < b.range.begin.offset;
  });
}

void Diagnostics::printAll(std::ostream& out) const {
  for (const Diagnostic& d : diagnostics_) print(out, d);
}

}  // namespace kivo::stc
