#include "VariableView.h"

#include <kivo/vm/Callable.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/ValueLiteral.h>
#include <kivo/vm/ValueText.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kivo::dbg {

namespace {

using vm::Access;
using vm::DataType;
using vm::Parameter;

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

const vm::Function* programOf(const vm::Unit& unit, const std::string& name, std::string* exact = nullptr) {
  for (const auto& [key, c] : unit.callables())
    if (sameName(key, name) && c->kind() == vm::Callable::kProgram) {
      if (exact != nullptr) *exact = key;
      return dynamic_cast<const vm::Function*>(c);
    }
  return nullptr;
}

const Parameter* memberNamed(const std::vector<Parameter*>& list, const std::string& name) {
  for (const Parameter* p : list)
    if (p != nullptr && sameName(p->name, name)) return p;
  return nullptr;
}

std::string typeText(const Parameter& p) {
  if ((p.type == DataType::UDT || p.type == DataType::FB) && !p.typeName.empty()) return p.typeName;
  if (p.type == DataType::ARRAY) {
    std::string text = "ARRAY[";
    for (std::size_t d = 0; d < p.dimensions.size(); ++d)
      text += (d ? "," : "") + std::to_string(p.dimensions[d].first) + ".." + std::to_string(p.dimensions[d].second);
    text += "] OF ";
    return text + (p.members.empty() || p.members.front() == nullptr ? std::string("?") : typeText(*p.members.front()));
  }
  if (p.type == DataType::STRUCT) return "STRUCT";
  return vm::ValueText::typeName(static_cast<int>(p.type));
}

// Why a variable of that access has no place the debugger's reads reach,
// or "" when it has one.
std::string unreachable(Access access) {
  switch (access) {
    case Access::Temp:
    case Access::TempConstant:
      return "a temporary: the compiled code keeps it in a local of its own, without an address";
    case Access::Internal:
      return "not kept between cycles: it has no address the debugger reads";
    default:
      return "";
  }
}

}  // namespace

VariableView::VariableView(vm::Unit& unit) : unit_(unit), symbols_(std::make_unique<vm::SymbolManager>()) {
  try {
    for (const auto& [name, callable] : unit_.callables())
      if (callable->kind() == vm::Callable::kProgram)
        if (vm::ProgramInfo* p = vm::VirtualMachine::loadProgram(unit_, name, false)) instances_.push_back(p);
  } catch (...) {
    for (vm::ProgramInfo* p : instances_) vm::VirtualMachine::unloadProgram(p);
    throw;
  }
  symbols_->attach(unit_, instances_);
}

VariableView::~VariableView() {
  symbols_->dettach();
  for (vm::ProgramInfo* p : instances_) vm::VirtualMachine::unloadProgram(p);
}

std::vector<std::string> VariableView::programs() const {
  std::vector<std::string> names;
  for (const auto& [name, callable] : unit_.callables())
    if (callable->kind() == vm::Callable::kProgram) names.push_back(name);
  return names;
}

VariablePlace VariableView::locate(const std::string& path) {
  const vm::Symbol* symbol = symbols_->find(path);
  // The top-level variable the path starts from.
  const vm::Symbol* top = symbol;
  while (top != nullptr && top->parent() != nullptr) top = top->parent();
  std::string head = path.substr(0, path.find_first_of("[", path.find('.', 1) == std::string::npos ? 0 : 1));
  if (top != nullptr) head = top->path();
  const std::size_t dot = head.find('.');
  if (dot == std::string::npos) throw std::invalid_argument("'" + path + "' is not a variable path (Program.name or .global)");
  const std::string program = head.substr(0, dot);
  std::string name = head.substr(dot + 1);
  const std::size_t end = name.find_first_of(".[");
  if (end != std::string::npos) name.erase(end);

  VariablePlace place;
  const Parameter* declared = nullptr;
  if (program.empty()) {
    for (const auto& [key, p] : unit_.global())
      if (sameName(key, name)) declared = p;
    if (declared == nullptr) throw std::invalid_argument("the unit has no global variable " + name);
    place.kind = VariablePlace::Linear;
  } else {
    std::string exact;
    const vm::Function* pou = programOf(unit_, program, &exact);
    if (pou == nullptr) throw std::invalid_argument("the unit has no program " + program);
    declared = memberNamed(pou->parameters(), name);
    if (declared == nullptr) throw std::invalid_argument("program " + exact + " has no variable " + name);
    if (std::string why = unreachable(declared->access); !why.empty())
      throw std::invalid_argument(exact + "." + declared->name + " is not reachable: " + why);
    place.program = exact;
    place.kind = vm::Unit::isStackParameter(declared->access) ? VariablePlace::Linear : VariablePlace::ByRef;
  }
  if (symbol == nullptr || top == nullptr) throw std::invalid_argument("'" + path + "' names no variable of the unit");
  place.offset = declared->offset;
  place.length = top->size();
  place.path = symbol->path();
  place.at = symbol->offset() - top->offset();
  place.layout = vm::ValueLiteral::layoutOf(*symbol);
  if (place.at > place.length || symbol->size() > place.length - place.at)
    throw std::invalid_argument("'" + path + "' does not lie inside " + top->path());
  return place;
}

std::vector<LocalVariable> VariableView::locals(const std::string& pou) {
  std::vector<LocalVariable> out;
  const auto found = unit_.callables().find(pou);
  const auto* pouDecl = found == unit_.callables().end() ? nullptr : dynamic_cast<const vm::Function*>(found->second);
  if (pouDecl == nullptr) return out;
  const bool program = found->second->kind() == vm::Callable::kProgram;
  // A function declares its result as a variable of its own name; a
  // function block does not.
  const bool function = !program && memberNamed(pouDecl->parameters(), pou) != nullptr;
  for (const Parameter* p : pouDecl->parameters()) {
    if (p == nullptr) continue;
    LocalVariable local;
    local.name = p->name;
    local.type = typeText(*p);
    if (function) {
      local.why = "a variable of the call: the compiled code keeps it without an address";
    } else if (!program) {
      local.why = "kept in the instance being called, which the stop does not name: print it by its path from "
                  "the program (Program.instance." + p->name + ")";
    } else if (std::string why = unreachable(p->access); !why.empty()) {
      local.why = why;
    } else {
      try {
        local.place = locate(pou + "." + p->name);
        local.reachable = true;
      } catch (const std::invalid_argument& e) {
        local.why = e.what();
      }
    }
    out.push_back(std::move(local));
  }
  return out;
}

std::string VariableView::format(const VariablePlace& place, const std::vector<unsigned char>& bytes) {
  if (bytes.size() < place.length) return "?";
  // The layout's offsets count from where the symbol manager put the value;
  // format takes them from its root.
  return vm::ValueLiteral::format(place.layout, bytes.data() + place.at);
}

}  // namespace kivo::dbg
