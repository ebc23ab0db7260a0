#include <kivo/vm/SymbolManager.h>

#include <kivo/task/Task.h>
#include <kivo/vm/MemoryPtr.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VariablePath.h>

#include "base/LinearAddress.h"
#include "image/ProgramInfoImpl.h"
#include "symbols/PathSplitter.h"
#include "symbols/SymbolManagerImpl.h"

#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <limits>
#include <typeinfo>

namespace kivo::vm {

namespace {

const Pt::System::Logger& logger() {
  static const Pt::System::Logger& log = Pt::System::Logger::get("kivo.vm.SymbolManager");
  return log;
}

constexpr int kFailure = 200;
constexpr int kMiss = 300;

std::string lowerCase(std::string_view text) {
  std::string out(text.size(), '\0');
  std::transform(text.begin(), text.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Resolved paths kept at most; past it they are forgotten and found again.
constexpr std::size_t kMaxResolved = 1u << 16;

/// Sets the span of offsets that programSlot gives each slot. Offsets that
/// wrapped past 2^32 leave the slots out of order: then no slot gets a span
/// and every copy searches.
void spanSlots(std::vector<SymbolManagerImpl::Slot>& slots) {
  if (slots.size() == 1) {
    slots.front().end = std::numeric_limits<std::uint64_t>::max();
    return;
  }
  const bool ordered = std::is_sorted(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
    return a.linearOffset < b.linearOffset;
  });
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SymbolManagerImpl::Slot& slot = slots[i];
    if (!ordered)
      slot.end = 0;
    else if (i + 1 < slots.size())
      slot.end = slots[i + 1].linearOffset;
    else
      slot.end = std::uint64_t{slot.linearOffset} + slot.size;
  }
}

}  // namespace

// ---- MemoryPtr --------------------------------------------------------------

MemoryPtr::MemoryPtr(const Variable& variable)
    : memorySection_(variable.memorySection()),
      offset_(variable.linearOffset()),
      size_(variable.size()) {}

MemoryPtr::~MemoryPtr() = default;

// ---- attach -----------------------------------------------------------------

SymbolManagerImpl::~SymbolManagerImpl() { dettach(); }

void SymbolManagerImpl::attach(Unit* attached, const std::vector<ProgramInfo*>& list) {
  dettach();
  if (attached == nullptr) return;
  unit = attached;
  programs = list;

  auto append = [this](Variable* v) {
    v->setIndex(static_cast<unsigned>(top.size()));
    top.push_back(v);
  };
  // A variable renamed by an earlier attach keeps its name.
  for (auto* globals : {&unit->globalVars(), &unit->globalVarsPersist()}) {
    for (Variable* v : *globals) {
      if (!startsWith(v->name(), ".")) v->setName("." + v->name());
      append(v);
    }
  }
  views_.resize(programs.size());
  for (std::size_t j = 0; j < programs.size(); ++j) {
    ProgramInfo* program = programs[j];
    ProgramView& view = views_[j];
    view.program = program;
    if (program == nullptr) continue;
    view.instance = dynamic_cast<ProgramInfoImpl*>(program);
    const std::string prefix = program->name() + ".";
    const std::vector<Variable*>& all = program->variables();
    std::size_t k = 0;
    unsigned running = 0;
    for (Variable* v : program->instanceVariables()) {
      v->setLinearOffset(running);
      v->setMemorySection(static_cast<unsigned>(j));
      if (!startsWith(v->name(), prefix)) v->setName(prefix + v->name());
      append(v);
      // Instance variables are a subsequence of variables(), in order.
      if (k >= all.size() || all[k] != v) k = static_cast<std::size_t>(std::find(all.begin(), all.end(), v) - all.begin());
      const auto index = static_cast<std::uint32_t>(k);
      unsigned char* address = view.instance != nullptr ? view.instance->variableAddress(index) : nullptr;
      view.slots.push_back({running, v->size(), index, v, 0, address});
      running = unit->align(running + v->size());
    }
    spanSlots(view.slots);
  }
  roots_.resize(top.size());
  for (std::size_t i = 0; i < top.size(); ++i)
    topByName_[lowerCase(top[i]->name())].push_back(static_cast<std::uint32_t>(i));
}

void SymbolManagerImpl::dettach() {
  resolved_.clear();
  cache_.clear();
  roots_.clear();
  topByName_.clear();
  views_.clear();
  top.clear();
  programs.clear();
  created_.clear();
  cacheChanges_.clear();
  journaling_ = false;
  unit = nullptr;
}

// ---- find -------------------------------------------------------------------

void SymbolManagerImpl::store(std::size_t index, const SymbolInfo* symbol) {
  const std::string_view key(keys_.data(), keyEnds_[index]);
  auto found = cache_.find(key);
  if (found != cache_.end()) {
    if (found->second == symbol) return;
    cacheChanges_.push_back({std::string(key), found->second});
    found->second = symbol;
    return;
  }
  cacheChanges_.push_back({std::string(key), nullptr});
  cache_.emplace(std::string(key), symbol);
}

void SymbolManagerImpl::rollBack() {
  for (auto c = cacheChanges_.rbegin(); c != cacheChanges_.rend(); ++c) {
    if (c->previous != nullptr)
      cache_[c->key] = c->previous;
    else
      cache_.erase(c->key);
  }
  // Newest first, so a symbol goes before the parent that owns it.
  for (auto c = created_.rbegin(); c != created_.rend(); ++c) {
    if (c->parent == nullptr) {
      roots_[c->position].reset();
      continue;
    }
    SymbolInfo::Children& ch = *c->parent->children_;
    if (ch.plan.kind == symbols::ChildPlan::Members)
      ch.members[c->position].reset();
    else
      ch.elements.erase(c->position);
  }
  cacheChanges_.clear();
  created_.clear();
}

const SymbolInfo* SymbolManagerImpl::notFound(const std::string& path) {
  PT_LOG(logger(), kMiss, "Symbol '" << path << "' not found.");
  rollBack();
  journaling_ = false;
  return nullptr;
}

void SymbolManagerImpl::remember(const std::string& path, const SymbolInfo* symbol) {
  // A changed cache can change what any other path resolves to.
  if (!cacheChanges_.empty() || resolved_.size() >= kMaxResolved) resolved_.clear();
  try {
    resolved_.emplace(path, symbol);
  } catch (const std::exception&) {
    // Not remembered: the next lookup walks again.
  }
}

const SymbolInfo* SymbolManagerImpl::find(const std::string& path) {
  if (auto known = resolved_.find(path); known != resolved_.end()) return known->second;
  journaling_ = true;
  try {
    components_.clear();
    try {
      path::splitPath(path, [this](std::string_view text, bool bracket) {
        components_.push_back({text, bracket});
      });
    } catch (const std::exception& e) {
      PT_LOG(logger(), kFailure, e.what());
      return notFound(path);
    }
    if (components_.empty()) return notFound(path);

    // The key of components 0..i ends at keyEnds_[i].
    keys_.clear();
    keyEnds_.clear();
    for (const symbols::Component& c : components_) {
      const auto length = static_cast<std::uint32_t>(c.text.size() + (c.bracket ? 2 : 0));
      keys_.append(reinterpret_cast<const char*>(&length), sizeof length);
      if (c.bracket) keys_ += '[';
      for (char ch : c.text) keys_ += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (c.bracket) keys_ += ']';
      keyEnds_.push_back(keys_.size());
    }

    // The deepest prefix the cache holds with all the shorter ones.
    const SymbolInfo* start = nullptr;
    std::size_t startIndex = 0;
    for (std::size_t i = 0; i < components_.size(); ++i) {
      auto found = cache_.find(std::string_view(keys_.data(), keyEnds_[i]));
      if (found == cache_.end()) break;
      start = found->second;
      startIndex = i;
    }

    const SymbolInfo* result = nullptr;
    if (start != nullptr && startIndex + 1 == components_.size()) {
      result = start;
    } else if (start != nullptr) {
      result = findResolved(*start, startIndex);
    } else {
      const std::size_t rootLength = keyEnds_[0] - sizeof(std::uint32_t);
      auto named = topByName_.find(std::string_view(keys_.data() + sizeof(std::uint32_t), rootLength));
      if (named != topByName_.end()) {
        for (std::uint32_t i : named->second) {
          result = findResolved(*root(i), 0);
          if (result != nullptr) break;
        }
      }
    }
    if (result == nullptr) return notFound(path);
    remember(path, result);
    created_.clear();
    cacheChanges_.clear();
    journaling_ = false;
    return result;
  } catch (const std::exception&) {
    // Out of memory while growing the tree: the lookup fails like a miss.
    return notFound(path);
  }
}

// ---- read and write ---------------------------------------------------------

const SymbolManagerImpl::Slot* SymbolManagerImpl::programSlot(unsigned section,
                                                              unsigned offset) const {
  if (section >= views_.size()) return nullptr;
  const std::vector<Slot>& slots = views_[section].slots;
  if (slots.empty()) return nullptr;
  if (slots.size() == 1) return &slots.front();
  // The last variable that starts at or before the offset; the padding
  // after a variable belongs to it, but nothing follows the last one.
  auto after = std::upper_bound(slots.begin(), slots.end(), offset,
                                [](unsigned o, const Slot& s) { return o < s.linearOffset; });
  if (after == slots.begin()) return nullptr;
  const Slot& slot = *(after - 1);
  if (after == slots.end() && std::uint64_t{offset} >= std::uint64_t{slot.linearOffset} + slot.size)
    return nullptr;
  return &slot;
}

std::uint32_t SymbolManagerImpl::slotIndex(unsigned section, unsigned offset) const {
  const Slot* slot = programSlot(section, offset);
  if (slot == nullptr) return kNoSlot;
  return static_cast<std::uint32_t>(slot - views_[section].slots.data());
}

// The failures of a copy, kept out of its way.
[[gnu::cold, gnu::noinline]] static std::uint64_t wrongMemoryType() {
  PT_LOG(logger(), kFailure, "Read memory failed! Wrong memory type.");
  return 0;
}

[[gnu::cold, gnu::noinline]] static std::uint64_t outOfRange(std::uint64_t regionSize) {
  PT_LOG(logger(), kFailure,
         "Read memory failed! Offset + Size out off range : total memory size " << regionSize
                                                                                  << " (BYTE)");
  return 0;
}

[[gnu::cold, gnu::noinline]] static std::uint64_t bufferTooSmall() {
  PT_LOG(logger(), kFailure, "Read memory failed! Buffer to small)");
  return 0;
}

// Inlined into read and write, which are called for every copy.
[[gnu::always_inline]] inline std::uint64_t SymbolManagerImpl::transfer(
    const Symbol& symbol, unsigned char* out, const unsigned char* in, std::uint64_t bufferSize,
    bool lock, unsigned extraOffset) const {
  unsigned size = 0;
  unsigned section = 0;
  unsigned offset = 0;
  std::uint32_t hint = kNoSlot;
  // A symbol of this manager knows its place without virtual calls, and
  // the slot its bytes lie in.
  const auto* info = typeid(symbol) == typeid(SymbolInfo) ? static_cast<const SymbolInfo*>(&symbol) : nullptr;
  if (info != nullptr && info->manager_ == this) {
    size = info->memory_.size();
    section = info->memory_.memorySection();
    offset = info->memory_.offset() + extraOffset;
    hint = info->slot_;
  } else {
    size = symbol.size();
    section = symbol.memorySection();
    offset = symbol.offset() + extraOffset;
  }

  unsigned char* region = nullptr;
  std::uint64_t regionSize = 0;
  Pt::System::Mutex* mutex = nullptr;
  if (unit != nullptr && address::isGlobal(section) && !unit->globalMem().empty()) {
    region = unit->globalMem().data();
    regionSize = unit->globalMem().size();
    mutex = &unit->globalMutex();
  } else if (unit != nullptr && address::isGlobalPers(section) && !unit->globalMemPersist().empty()) {
    region = unit->globalMemPersist().data();
    regionSize = unit->globalMemPersist().size();
    mutex = &unit->globalMutex();
  } else {
    const Slot* slot = nullptr;
    if (hint != kNoSlot) {
      const Slot& known = views_[section].slots[hint];
      if (offset >= known.linearOffset && offset < known.end) slot = &known;
    }
    if (slot == nullptr) slot = programSlot(section, offset);
    if (slot == nullptr) return wrongMemoryType();
    const ProgramView& view = views_[section];
    if (view.instance != nullptr) {
      region = slot->address;
      if (region == nullptr) return wrongMemoryType();
      if (lock) {
        const kivo::task::Task* task = view.instance->task();
        if (task == nullptr || !task->isSelfTask()) mutex = &view.instance->mutex();
      }
    } else {
      // A read copies from the const address, a write to the other: an
      // instance whose memory takes no writes answers null to the latter.
      region = out != nullptr
                   ? const_cast<unsigned char*>(std::as_const(*view.program).variableAddress(slot->variableIndex))
                   : view.program->variableAddress(slot->variableIndex);
      if (region == nullptr) return wrongMemoryType();
      if (lock) {
        const kivo::task::Task* task = view.program->task();
        if (task == nullptr || !task->isSelfTask()) mutex = &view.program->mutex();
      }
    }
    offset -= slot->linearOffset;
    regionSize = slot->size;
  }

  if (std::uint64_t{offset} + size > regionSize) return outOfRange(regionSize);
  if (bufferSize < size) return bufferTooSmall();
  if (size == 0) return 0;

  unsigned char* bytes = region + offset;
  unsigned char* to = out != nullptr ? out : bytes;
  const unsigned char* from = out != nullptr ? bytes : in;
  // memcpy cannot throw: the lock needs no guard.
  if (lock && mutex != nullptr) {
    mutex->lock();
    std::memcpy(to, from, size);
    mutex->unlock();
  } else {
    std::memcpy(to, from, size);
  }
  return size;
}

// ---- SymbolManager ----------------------------------------------------------

SymbolManager::SymbolManager() : impl_(new SymbolManagerImpl) {}

SymbolManager::~SymbolManager() { delete impl_; }

void SymbolManager::attach(Unit& unit, const std::vector<ProgramInfo*>& programs) {
  impl_->attach(&unit, programs);
}

void SymbolManager::attach(Unit* unit, const std::vector<ProgramInfo*>& programs) {
  impl_->attach(unit, programs);
}

void SymbolManager::dettach() { impl_->dettach(); }

std::uint64_t SymbolManager::variableCount() const { return impl_->top.size(); }

Variable* SymbolManager::at(std::uint64_t i) const {
  return i < impl_->top.size() ? impl_->top[i] : nullptr;
}

const Symbol* SymbolManager::first() {
  try {
    return impl_->root(0);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const Symbol* SymbolManager::find(const std::string& path) { return impl_->find(path); }

std::uint64_t SymbolManager::read(const Symbol& symbol, unsigned char* buffer,
                                  std::uint64_t bufferSize, bool lock, unsigned extraOffset) const {
  return impl_->transfer(symbol, buffer, nullptr, buffer != nullptr ? bufferSize : 0, lock,
                         extraOffset);
}

std::uint64_t SymbolManager::write(const Symbol& symbol, const unsigned char* data,
                                   std::uint64_t dataSize, bool lock, unsigned extraOffset) const {
  return impl_->transfer(symbol, nullptr, data, data != nullptr ? dataSize : 0, lock, extraOffset);
}

Variable* SymbolManager::getPrgVarByOffset(unsigned section, unsigned offset) const {
  const SymbolManagerImpl::Slot* slot = impl_->programSlot(section, offset);
  return slot != nullptr ? slot->variable : nullptr;
}

std::vector<std::string> SymbolManager::parsePath(const std::string& path) {
  return VariablePath::parsePath(path);
}

std::vector<std::string> SymbolManager::parseArrayPath(const std::string& part) {
  return VariablePath::parseArrayPath(part);
}

std::vector<std::string> SymbolManager::parseArrayItem(const std::string& indexList) {
  return VariablePath::parseArrayItem(indexList);
}

}  // namespace kivo::vm
