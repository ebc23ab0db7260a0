#include <kivo/dap/SourceMap.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kivo::dap {

namespace {

std::string lastComponent(std::string_view path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

SourceMap SourceMap::parse(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw SourceMapError(std::string("the manifest is not JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("sourceMap") || !doc["sourceMap"].is_array())
    throw SourceMapError("the manifest has no sourceMap (was the application compiled with --no-debug?)");
  SourceMap map;
  for (const auto& e : doc["sourceMap"]) {
    try {
      Entry entry;
      entry.file = e.at("file").get<std::string>();
      entry.pou = e.at("pou").get<std::string>();
      entry.line = e.at("line").get<std::int32_t>();
      entry.statementLines = e.at("statementLines").get<std::vector<std::int32_t>>();
      std::sort(entry.statementLines.begin(), entry.statementLines.end());
      map.entries_.push_back(std::move(entry));
    } catch (const nlohmann::json::exception& ex) {
      throw SourceMapError(std::string("malformed sourceMap entry: ") + ex.what());
    }
  }
  return map;
}

SourceMap SourceMap::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SourceMapError("cannot read the manifest " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

std::optional<std::string> SourceMap::matchFile(std::string_view file) const {
  for (const Entry& e : entries_)
    if (e.file == file) return e.file;
  const std::string name = lastComponent(file);
  std::set<std::string> candidates;
  for (const Entry& e : entries_)
    if (lastComponent(e.file) == name) candidates.insert(e.file);
  if (candidates.size() == 1) return *candidates.begin();
  return std::nullopt;
}

std::optional<BreakpointPlace> SourceMap::place(std::string_view file, std::int32_t line) const {
  const std::optional<std::string> mapped = matchFile(file);
  if (!mapped) return std::nullopt;
  std::optional<BreakpointPlace> best;
  for (const Entry& e : entries_) {
    if (e.file != *mapped) continue;
    const auto it = std::lower_bound(e.statementLines.begin(), e.statementLines.end(), line);
    if (it == e.statementLines.end()) continue;
    if (!best || *it < best->line) best = BreakpointPlace{e.pou, *it, *it != line};
  }
  return best;
}

std::optional<std::string> SourceMap::fileOf(std::string_view pou) const {
  for (const Entry& e : entries_)
    if (e.pou == pou) return e.file;
  return std::nullopt;
}

}  // namespace kivo::dap
