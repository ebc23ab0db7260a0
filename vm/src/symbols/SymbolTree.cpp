// The symbol tree: what the children of a symbol are, how they are named,
// and the walk of a lookup down the tree.
#include <kivo/vm/SymbolInfo.h>

#include <kivo/vm/DataType.h>
#include <kivo/vm/Variable.h>

#include "base/LinearAddress.h"
#include "symbols/SymbolManagerImpl.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace kivo::vm {

using symbols::ChildPlan;
using symbols::Component;

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

/// Whether the component names a symbol of that name, ignoring case.
bool matches(const Component& c, std::string_view name) {
  if (!c.bracket) return sameText(c.text, name);
  return name.size() == c.text.size() + 2 && name.front() == '[' && name.back() == ']' &&
         sameText(c.text, name.substr(1, c.text.size()));
}

void appendIndex(std::string& out, std::int32_t i) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  out.append(digits, end);
}

std::string arrayName(const std::vector<std::int32_t>& indices) {
  std::string name = "[";
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i != 0) name += ',';
    appendIndex(name, indices[i]);
  }
  name += ']';
  return name;
}

bool isArrayType(const Variable& v) { return v.type() == DataType::ARRAY; }

/// The type reached from v through UDTs and through arrays whose every
/// dimension the indices select.
DataType effectiveType(const Variable& v, std::size_t indexCount) {
  const Variable* t = &v;
  while (!t->variables().empty() &&
         (t->type() == DataType::UDT ||
          (t->type() == DataType::ARRAY && t->dimensions().size() == indexCount)))
    t = t->variables().front();
  return t->type();
}

/// Bytes of one array level at depth (1 for the first dimension): the
/// element's size times the extents of the dimensions after it.
std::uint32_t blockSize(const Variable& array, std::size_t depth) {
  std::uint32_t size = array.variables().front()->size();
  const auto& dims = array.dimensions();
  for (std::size_t d = depth; d < dims.size(); ++d)
    size *= static_cast<std::uint32_t>(std::int64_t{dims[d].second} - dims[d].first + 1);
  return size;
}

ChildPlan arrayPlan(Variable& array, std::size_t dimension, std::uint32_t base, bool extends) {
  ChildPlan plan;
  plan.kind = ChildPlan::ArrayLevel;
  plan.variable = &array;
  plan.dimension = static_cast<std::uint32_t>(dimension);
  plan.base = base;
  plan.step = blockSize(array, dimension + 1);
  plan.extendsIndices = extends;
  return plan;
}

ChildPlan membersPlan(Variable& first, const std::vector<Variable*>* list, std::uint32_t start,
                      std::uint32_t base) {
  ChildPlan plan;
  plan.kind = ChildPlan::Members;
  plan.variable = &first;
  plan.list = list;
  plan.start = start;
  plan.base = base;
  return plan;
}

/// The children that a type node r gives, at offset off.
ChildPlan typeChildren(Variable& r, std::uint32_t off, std::size_t indexCount) {
  off += r.linearOffset();
  switch (r.type()) {
    case DataType::STRUCT:
    case DataType::FB: {
      if (r.variables().empty()) return {};
      Variable& m = *r.variables().front();
      return membersPlan(m, &r.variables(), 0, off - m.linearOffset());
    }
    case DataType::ARRAY:
      if (r.variables().empty() || r.dimensions().empty()) return {};
      return arrayPlan(r, 0, off, false);
    case DataType::UDT:
      if (effectiveType(r, indexCount) != DataType::ENUM) {
        if (r.variables().empty()) return {};
        return typeChildren(*r.variables().front(), off, indexCount);
      }
      break;
    default:
      break;
  }
  Variable* up = r.parent();
  return membersPlan(r, up ? &up->variables() : nullptr, r.index(), off - r.linearOffset());
}

ChildPlan planFor(const SymbolInfo& s) {
  Variable& v = s.variable();
  const std::size_t n = s.indices().size();
  if (v.variables().empty() || effectiveType(v, n) == DataType::ENUM) return {};
  const std::uint32_t offset = s.offset();
  if (isArrayType(v)) {
    const std::size_t d = v.dimensions().size();
    if (n < d) return arrayPlan(v, n, offset, true);
    if (n > d) return {};
    Variable& e = *v.variables().front();
    const DataType t = effectiveType(e, 0);
    if (t != DataType::STRUCT && t != DataType::ARRAY && t != DataType::FB) return {};
    return typeChildren(e, offset, n);
  }
  if (v.type() == DataType::STRUCT || v.type() == DataType::FB)
    return membersPlan(*v.variables().front(), &v.variables(), 0, offset);
  return typeChildren(*v.variables().front(), offset, n);
}

Variable* memberAt(const ChildPlan& plan, std::uint32_t k) {
  if (k == 0) return plan.variable;
  if (plan.list == nullptr) return nullptr;
  const std::uint64_t entry = std::uint64_t{plan.start} + k;
  return entry < plan.list->size() ? (*plan.list)[entry] : nullptr;
}

bool arrayChildExists(const ChildPlan& plan, std::uint32_t k) {
  const Dimension& dim = plan.variable->dimensions()[plan.dimension];
  return k == 0 || std::int64_t{dim.first} + k <= dim.second;
}

/// An index as the tree prints it: no sign but '-', no leading zero, no
/// blank, within 32 bits.
bool parseIndex(std::string_view text, std::int32_t& out) {
  if (text.empty()) return false;
  const std::size_t digits = text.front() == '-' ? 1 : 0;
  if (text.size() == digits || text[digits] < '0' || text[digits] > '9') return false;
  if (text[digits] == '0' && (text.size() > digits + 1 || digits == 1)) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

/// The position of the array-level child that the component names, if any:
/// the component must read exactly as that child's name.
bool arrayPosition(const ChildPlan& plan, const SymbolInfo& parent, const Component& c,
                   std::uint32_t& position) {
  std::string_view body = c.text;
  if (!c.bracket) {
    if (body.size() < 2 || body.front() != '[' || body.back() != ']') return false;
    body = body.substr(1, body.size() - 2);
  }
  if (plan.extendsIndices) {
    std::string prefix;
    for (std::int32_t i : parent.indices()) {
      appendIndex(prefix, i);
      prefix += ',';
    }
    if (body.substr(0, prefix.size()) != prefix) return false;
    body.remove_prefix(prefix.size());
  }
  std::int32_t index = 0;
  if (!parseIndex(body, index)) return false;
  const std::int64_t k = std::int64_t{index} - plan.variable->dimensions()[plan.dimension].first;
  if (k < 0 || k > std::numeric_limits<std::uint32_t>::max()) return false;
  position = static_cast<std::uint32_t>(k);
  return arrayChildExists(plan, position);
}

}  // namespace

// ---- SymbolInfo -------------------------------------------------------------

SymbolInfo::SymbolInfo(SymbolManagerImpl& manager, const SymbolInfo* parent,
                       std::uint32_t position, Variable& variable, const MemoryPtr& memory,
                       std::vector<std::int32_t> indices)
    : manager_(&manager),
      parent_(parent),
      position_(position),
      variable_(&variable),
      memory_(memory),
      indices_(std::move(indices)),
      slot_(address::isStack(memory.memorySection())
                ? manager.slotIndex(memory.memorySection(), memory.offset())
                : SymbolManagerImpl::kNoSlot) {
  ++manager_->symbolCount_;
}

SymbolInfo::~SymbolInfo() {
  children_.reset();
  --manager_->symbolCount_;
}

bool SymbolInfo::isArrayLevel() const { return isArrayType(*variable_) && !indices_.empty(); }

std::string SymbolInfo::name() const {
  return isArrayLevel() ? arrayName(indices_) : variable_->name();
}

std::string SymbolInfo::path() const {
  const SymbolInfo* ancestor = parent_;
  for (std::size_t i = 1; i < indices_.size() && ancestor != nullptr; ++i)
    ancestor = ancestor->parent_;
  std::string own = name();
  if (ancestor == nullptr) return own;
  std::string path = ancestor->path();
  if (!((isArrayType(*variable_) && ancestor->variable_ == variable_) || (!own.empty() && own.front() == '[')))
    path += '.';
  path += own;
  return path;
}

int SymbolInfo::dataType() const {
  const Variable* t = variable_;
  while ((t->type() == DataType::ARRAY || t->type() == DataType::UDT) && !t->variables().empty())
    t = t->variables().front();
  return static_cast<int>(t->type());
}

const Symbol* SymbolInfo::find(const std::vector<std::string>& components, std::size_t index,
                               std::map<std::string, const Symbol*>& cache) const {
  return manager_->find(*this, components, index, cache);
}

const Symbol* SymbolInfo::first() const { return manager_->child(*this, 0); }

const Symbol* SymbolInfo::next() const { return manager_->next(*this); }

// ---- the walk ---------------------------------------------------------------

SymbolInfo* SymbolManagerImpl::make(const SymbolInfo* parent, std::uint32_t position,
                                    Variable& variable, const MemoryPtr& memory,
                                    std::vector<std::int32_t> indices) {
  auto* symbol = new SymbolInfo(*this, parent, position, variable, memory, std::move(indices));
  if (journaling_) {
    try {
      created_.push_back({parent, position});
    } catch (...) {
      delete symbol;
      throw;
    }
  }
  return symbol;
}

SymbolInfo::Children& SymbolManagerImpl::children(const SymbolInfo& symbol) {
  if (!symbol.children_) {
    auto children = std::make_unique<SymbolInfo::Children>();
    children->plan = planFor(symbol);
    symbol.children_ = std::move(children);
  }
  return *symbol.children_;
}

const SymbolInfo* SymbolManagerImpl::root(std::size_t i) {
  if (i >= top.size()) return nullptr;
  std::unique_ptr<SymbolInfo>& slot = roots_[i];
  if (!slot) {
    Variable& v = *top[i];
    slot.reset(make(nullptr, static_cast<std::uint32_t>(i), v, MemoryPtr(v), {}));
  }
  return slot.get();
}

const SymbolInfo* SymbolManagerImpl::child(const SymbolInfo& parent, std::uint32_t k) {
  SymbolInfo::Children& ch = children(parent);
  const ChildPlan& plan = ch.plan;
  const std::uint32_t section = parent.memorySection();
  switch (plan.kind) {
    case ChildPlan::None:
      return nullptr;
    case ChildPlan::Members: {
      Variable* v = memberAt(plan, k);
      if (v == nullptr) return nullptr;
      if (ch.members.size() <= k) ch.members.resize(std::size_t{k} + 1);
      std::unique_ptr<SymbolInfo>& slot = ch.members[k];
      if (!slot)
        slot.reset(make(&parent, k, *v, MemoryPtr(section, plan.base + v->linearOffset(), v->size()),
                        {}));
      return slot.get();
    }
    case ChildPlan::ArrayLevel: {
      if (!arrayChildExists(plan, k)) return nullptr;
      auto found = ch.elements.find(k);
      if (found != ch.elements.end()) return found->second.get();
      std::vector<std::int32_t> indices;
      if (plan.extendsIndices) indices = parent.indices();
      const Dimension& dim = plan.variable->dimensions()[plan.dimension];
      indices.push_back(static_cast<std::int32_t>(dim.first + static_cast<std::int64_t>(k)));
      const MemoryPtr memory(section, plan.base + k * plan.step, plan.step);
      std::unique_ptr<SymbolInfo> made(make(&parent, k, *plan.variable, memory, std::move(indices)));
      return ch.elements.emplace(k, std::move(made)).first->second.get();
    }
  }
  return nullptr;
}

const SymbolInfo* SymbolManagerImpl::next(const SymbolInfo& symbol) {
  if (symbol.position_ == std::numeric_limits<std::uint32_t>::max()) return nullptr;
  if (symbol.parent_ == nullptr) return root(std::size_t{symbol.position_} + 1);
  return child(*symbol.parent_, symbol.position_ + 1);
}

// From a symbol whose name matches components[index] down to the symbol of
// the last component. Children are tried in order as first()/next() give
// them; an array level is entered at the named index at once, since no other
// element can carry that name. Only member levels can need a second try
// (names that differ in case alone), so only they recurse, which bounds the
// depth by that of the variable tree.
template <class Cache>
const SymbolInfo* SymbolManagerImpl::descend(const SymbolInfo* symbol,
                                             const Component* components, std::size_t count,
                                             std::size_t index, Cache& cache) {
  for (;;) {
    if (index + 1 == count) return symbol;
    cache.store(index, symbol);
    const Component& c = components[index + 1];
    const ChildPlan& plan = children(*symbol).plan;
    if (plan.kind == ChildPlan::ArrayLevel) {
      std::uint32_t k = 0;
      if (!arrayPosition(plan, *symbol, c, k)) return nullptr;
      symbol = child(*symbol, k);
      ++index;
      continue;
    }
    if (plan.kind != ChildPlan::Members) return nullptr;
    for (std::uint32_t k = 0;; ++k) {
      const Variable* v = memberAt(plan, k);
      if (v == nullptr) return nullptr;
      if (!matches(c, v->name())) continue;
      if (const SymbolInfo* found = descend(child(*symbol, k), components, count, index + 1, cache))
        return found;
    }
  }
}

// The caller's cache of Symbol::find: keys are the lower-case components
// joined without a separator.
struct SymbolManagerImpl::ExternalCache {
  const std::vector<std::string>& components;
  std::map<std::string, const Symbol*>& cache;
  void store(std::size_t index, const SymbolInfo* symbol) {
    std::string key;
    for (std::size_t i = 0; i <= index; ++i)
      for (char ch : components[i]) key += lower(ch);
    cache[key] = symbol;
  }
};

struct SymbolManagerImpl::InternalCache {
  SymbolManagerImpl& manager;
  void store(std::size_t index, const SymbolInfo* symbol) { manager.store(index, symbol); }
};

const SymbolInfo* SymbolManagerImpl::find(const SymbolInfo& from,
                                          const std::vector<std::string>& components,
                                          std::size_t index,
                                          std::map<std::string, const Symbol*>& cache) {
  try {
    if (index >= components.size()) return nullptr;
    std::vector<Component> views;
    views.reserve(components.size());
    for (const std::string& c : components) views.push_back({c, false});
    if (!matches(views[index], from.name())) return nullptr;
    ExternalCache sink{components, cache};
    return descend(&from, views.data(), views.size(), index, sink);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const SymbolInfo* SymbolManagerImpl::findResolved(const SymbolInfo& from, std::size_t index) {
  InternalCache sink{*this};
  return descend(&from, components_.data(), components_.size(), index, sink);
}

}  // namespace kivo::vm
