#include <kivo/stc/SourceManager.h>

#include <algorithm>
#include <stdexcept>

namespace kivo::stc {

SourceFile::SourceFile(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {
  lineStarts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') lineStarts_.push_back(static_cast<std::uint32_t>(i + 1));
  }
}

LineColumn SourceFile::lineColumn(std::uint32_t offset) const {
  const auto next = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  const auto line = static_cast<std::uint32_t>(next - lineStarts_.begin());
  return {line, offset - lineStarts_[line - 1] + 1};
}

std::string_view SourceFile::lineText(std::uint32_t line) const {
  if (line == 0 || line > lineStarts_.size()) return {};
  const std::size_t begin = lineStarts_[line - 1];
  std::size_t end = line < lineStarts_.size() ? lineStarts_[line] - 1 : text_.size();
  if (end > begin && text_[end - 1] == '\r') --end;
  return std::string_view(text_).substr(begin, end - begin);
}

std::uint32_t SourceManager::addFile(std::string name, std::string text) {
  if (text.size() > kMaxFileSize) throw std::length_error("source file too large: " + name);
  files_.push_back(std::make_unique<SourceFile>(std::move(name), std::move(text)));
  library_.push_back(false);
  return static_cast<std::uint32_t>(files_.size() - 1);
}

std::uint32_t SourceManager::addLibraryFile(std::string name, std::string text) {
  const std::uint32_t index = addFile(std::move(name), std::move(text));
  library_[index] = true;
  return index;
}

LineColumn SourceManager::lineColumn(SourceLocation location) const {
  return file(location.file).lineColumn(location.offset);
}

}  // namespace kivo::stc
