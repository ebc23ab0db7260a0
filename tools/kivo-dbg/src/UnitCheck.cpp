#include "UnitCheck.h"

#include <kivo/vm/Callable.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Loader.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VariablePath.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kivo::dbg {

namespace {

using vm::DataType;
using vm::Parameter;
using vm::debugger::CommandCode;

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

const Parameter* member(const std::vector<Parameter*>& list, const std::string& name) {
  for (const Parameter* p : list)
    if (p != nullptr && sameName(p->name, name)) return p;
  return nullptr;
}

// A condition operand that the server reads as a number, not a path.
bool isLiteral(const std::string& operand) {
  const char c = operand.empty() ? '0' : operand.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-';
}

}  // namespace

UnitCheck::UnitCheck(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw std::runtime_error(file + " is not a Kivo unit image");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  try {
    unit_ = vm::Loader(true).load(in, false);
  } catch (const std::exception&) {
    throw std::runtime_error(file + " is not a Kivo unit image");
  }
  // The compiler writes NAME.app.json beside NAME.kvu.
  std::filesystem::path manifest(file);
  manifest.replace_extension(".app.json");
  if (!std::filesystem::is_regular_file(manifest, ec)) return;
  try {
    std::ifstream text(manifest);
    const nlohmann::json json = nlohmann::json::parse(text);
    for (const auto& entry : json.at("sourceMap")) {
      std::set<int>& lines = statementLines_[entry.at("pou").get<std::string>()];
      for (const auto& line : entry.at("statementLines")) lines.insert(line.get<int>());
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the source map of " + manifest.string() + ": " + e.what());
  }
}

UnitCheck::~UnitCheck() = default;

std::string UnitCheck::unknownPath(const std::string& path) const {
  std::vector<std::string> parts;
  try {
    parts = vm::VariablePath::parsePath(path);
  } catch (const std::exception&) {
    return "'" + path + "' is not a variable path";
  }
  if (parts.empty()) return "'" + path + "' is not a variable path";
  // The first part is "Program.variable" or ".global".
  const std::string& head = parts[0];
  const std::size_t dot = head.find('.');
  const Parameter* at = nullptr;
  if (dot == 0 || dot == std::string::npos) {
    const std::string name = dot == 0 ? head.substr(1) : head;
    for (const auto& [key, p] : unit_->global())
      if (sameName(key, name)) at = p;
    if (at == nullptr) return "the unit has no global variable " + name;
  } else {
    const std::string program = head.substr(0, dot), name = head.substr(dot + 1);
    const vm::Function* pou = nullptr;
    for (const auto& [key, c] : unit_->callables())
      if (sameName(key, program) && c->kind() == vm::Callable::kProgram) pou = dynamic_cast<const vm::Function*>(c);
    if (pou == nullptr) return "the unit has no program " + program;
    at = member(pou->parameters(), name);
    if (at == nullptr) return "program " + program + " has no variable " + name;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.front() == '[') {
      if (at->type != DataType::ARRAY) return "'" + path + "': not an array before " + part;
      // The components of one subscript list come one per dimension; the
      // element comes after the last of them.
      const bool last = i + 1 == parts.size() || parts[i + 1].front() != '[';
      if (last) {
        if (at->members.empty()) return "";
        at = at->members.front();
      }
      continue;
    }
    const std::vector<Parameter*>* members = nullptr;
    if (at->type == DataType::STRUCT) {
      members = &at->members;
    } else if (at->type == DataType::UDT) {
      const auto found = unit_->types().find(at->typeName);
      if (found == unit_->types().end() || found->second == nullptr) return "";
      members = &found->second->members;
      if (found->second->type != DataType::STRUCT) return "'" + path + "': " + at->name + " has no members";
    } else if (at->type == DataType::FB) {
      const auto found = unit_->callables().find(at->typeName);
      const auto* fb = found == unit_->callables().end() ? nullptr : dynamic_cast<const vm::Function*>(found->second);
      if (fb == nullptr) return "";
      members = &fb->parameters();
    } else {
      return "'" + path + "': " + at->name + " has no member " + part;
    }
    const Parameter* next = member(*members, part);
    if (next == nullptr) return "'" + path + "': " + at->name + " has no member " + part;
    at = next;
  }
  return "";
}

std::string UnitCheck::refuse(const vm::debugger::Command& c) const {
  if (c.code != CommandCode::SetBreakpoint && c.code != CommandCode::SetTracepoint) return "";
  if (unit_->callables().find(c.function) == unit_->callables().end()) {
    std::string why = "the unit has no POU " + c.function;
    for (const auto& [key, callable] : unit_->callables())
      if (sameName(key, c.function)) why += " (names are matched as written: " + key + ")";
    return why;
  }
  if (c.line <= 0) return "line " + std::to_string(c.line) + " is not a line of " + c.function;
  if (const auto lines = statementLines_.find(c.function); lines != statementLines_.end() &&
                                                           !lines->second.empty() && !lines->second.count(c.line)) {
    // The nearest lines with a statement, for the person to choose from.
    std::string why = "line " + std::to_string(c.line) + " of " + c.function + " holds no statement";
    const auto after = lines->second.lower_bound(c.line);
    std::string near;
    if (after != lines->second.begin()) near += std::to_string(*std::prev(after));
    if (after != lines->second.end()) near += (near.empty() ? "" : " or ") + std::to_string(*after);
    return why + " (try " + near + ")";
  }
  if (!c.op1.empty()) {
    if (std::string why = unknownPath(c.op1); !why.empty()) return why;
    if (!isLiteral(c.op2))
      if (std::string why = unknownPath(c.op2); !why.empty()) return why;
  }
  return "";
}

}  // namespace kivo::dbg
