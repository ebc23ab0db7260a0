#include <kivo/vm/SymbolManager.h>

#include <kivo/task/Task.h>
#include <kivo/vm/MemoryPtr.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VariablePath.h>

#include "engine/LinearAddress.h"
#include "symbols/PathSplitter.h"
#include "symbols/SymbolManagerImpl.h"

#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <algorithm>
#include <cctype>
#include <cstring>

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
      view.slots.push_back({running, v->size(), static_cast<std::uint32_t>(k), v});
      running = unit->align(running + v->size());
    }
  }
  roots_.resize(top.size());
  for (std::size_t i = 0; i < top.size(); ++i)
    topByName_[lowerCase(top[i]->name())].push_back(static_cast<std::uint32_t>(i));
}

void SymbolManagerImpl::dettach() {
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

const SymbolInfo* SymbolManagerImpl::find(const std::string& path) {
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

std::uint64_t SymbolManagerImpl::transfer(const Symbol& symbol, unsigned char* out,
                                          const unsigned char* in, std::uint64_t bufferSize,
                                          bool lock, unsigned extraOffset) const {
  const unsigned size = symbol.size();
  const unsigned section = symbol.memorySection();
  unsigned offset = symbol.offset() + extraOffset;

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
    const Slot* slot = programSlot(section, offset);
    ProgramInfo* program = slot != nullptr ? views_[section].program : nullptr;
    region = program != nullptr ? program->variableAddress(slot->variableIndex) : nullptr;
    if (region == nullptr) {
      PT_LOG(logger(), kFailure, "Read memory failed! Wrong memory type.");
      return 0;
    }
    offset -= slot->linearOffset;
    regionSize = slot->size;
    const kivo::task::Task* task = program->task();
    if (task == nullptr || !task->isSelfTask()) mutex = &program->mutex();
  }

  if (std::uint64_t{offset} + size > regionSize) {
    PT_LOG(logger(), kFailure,
           "Read memory failed! Offset + Size out off range : total memory size " << regionSize
                                                                                    << " (BYTE)");
    return 0;
  }
  if (bufferSize < size) {
    PT_LOG(logger(), kFailure, "Read memory failed! Buffer to small)");
    return 0;
  }
  if (size == 0) return 0;

  unsigned char* bytes = region + offset;
  auto copy = [&] {
    if (out != nullptr)
      std::memcpy(out, bytes, size);
    else
      std::memcpy(bytes, in, size);
  };
  if (lock && mutex != nullptr) {
    Pt::System::MutexLock guard(*mutex);
    copy();
  } else {
    copy();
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
