#pragma once

#include <kivo/vm/SymbolInfo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::vm {

class ProgramInfo;
class ProgramInfoImpl;
class Symbol;
class Unit;
class Variable;

namespace symbols {

/// One path component as a view of the text it came from; an array level
/// reads "[" + text + "]".
struct Component {
  std::string_view text;
  bool bracket = false;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T>
using StringMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

/// Where the children of a symbol come from, worked out once per symbol.
struct ChildPlan {
  enum Kind : std::uint8_t { None, ArrayLevel, Members };
  Kind kind = None;
  /// ArrayLevel: the array the children index. Members: the first child's
  /// variable.
  Variable* variable = nullptr;
  /// Members: the list the first child's siblings follow it in; null if it
  /// has none.
  const std::vector<Variable*>* list = nullptr;
  /// Members: entry of the first child in list.
  std::uint32_t start = 0;
  /// ArrayLevel: child k lies at base + k * step. Members: a child lies at
  /// base + its variable's linear offset.
  std::uint32_t base = 0;
  /// ArrayLevel: the size of one child.
  std::uint32_t step = 0;
  /// ArrayLevel: the dimension the children index, from 0.
  std::uint32_t dimension = 0;
  /// ArrayLevel: the children's indices extend the parent's.
  bool extendsIndices = false;
};

}  // namespace symbols

struct SymbolInfo::Children {
  symbols::ChildPlan plan;
  std::vector<std::unique_ptr<SymbolInfo>> members;                         // Members, by position
  std::unordered_map<std::uint32_t, std::unique_ptr<SymbolInfo>> elements;  // ArrayLevel
};

/// The state behind a SymbolManager, and the walk over the symbol tree that
/// SymbolInfo delegates to. Only read and write run on several threads at
/// once; they read what attach built and nothing else.
class SymbolManagerImpl {
public:
  /// An instance variable of a program as attach laid it out.
  struct Slot {
    std::uint32_t linearOffset;
    std::uint32_t size;
    std::uint32_t variableIndex;  // position in the program's variables()
    Variable* variable;
    /// The offsets from linearOffset up to end (excluded) belong to this
    /// variable: its padding included, and any offset when it is alone.
    std::uint64_t end;
    /// variableAddress(variableIndex), kept for a ProgramInfoImpl, whose
    /// addresses never change.
    unsigned char* address;
  };
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
  struct ProgramView {
    ProgramInfo* program = nullptr;
    /// program, when it is the virtual machine's own instance: its
    /// addresses are kept in the slots and its task and lock are read
    /// without virtual calls.
    ProgramInfoImpl* instance = nullptr;
    std::vector<Slot> slots;  // by increasing linear offset
  };

  SymbolManagerImpl() = default;
  ~SymbolManagerImpl();
  SymbolManagerImpl(const SymbolManagerImpl&) = delete;
  SymbolManagerImpl& operator=(const SymbolManagerImpl&) = delete;

  void attach(Unit* unit, const std::vector<ProgramInfo*>& programs);
  void dettach();
  const SymbolInfo* find(const std::string& path);
  /// read (into out) or write (from in) of the symbol's bytes.
  std::uint64_t transfer(const Symbol& symbol, unsigned char* out, const unsigned char* in,
                         std::uint64_t bufferSize, bool lock, unsigned extraOffset) const;
  const Slot* programSlot(unsigned section, unsigned offset) const;
  /// The position of programSlot(section, offset) among its program's
  /// slots, or kNoSlot.
  std::uint32_t slotIndex(unsigned section, unsigned offset) const;

  // The tree. Each creates the symbol it answers on first use; the same
  // position gives the same object afterwards.
  const SymbolInfo* root(std::size_t i);
  const SymbolInfo* child(const SymbolInfo& parent, std::uint32_t position);
  const SymbolInfo* next(const SymbolInfo& symbol);
  /// External lookup with the caller's cache (Symbol::find).
  const SymbolInfo* find(const SymbolInfo& from, const std::vector<std::string>& components,
                         std::size_t index, std::map<std::string, const Symbol*>& cache);

  std::size_t symbolCount() const { return symbolCount_; }
  std::size_t cacheSize() const { return cache_.size(); }

  Unit* unit = nullptr;
  std::vector<ProgramInfo*> programs;
  std::vector<Variable*> top;

private:
  friend class SymbolInfo;
  friend struct SymbolManagerTestAccess;
  struct InternalCache;
  struct ExternalCache;
  struct CacheChange {
    std::string key;
    const SymbolInfo* previous;  // null: the key was not there
  };
  struct Created {
    const SymbolInfo* parent;  // null: a top-level symbol
    std::uint32_t position;
  };

  SymbolInfo::Children& children(const SymbolInfo& symbol);
  SymbolInfo* make(const SymbolInfo* parent, std::uint32_t position, Variable& variable,
                   const MemoryPtr& memory, std::vector<std::int32_t> indices);
  template <class Cache>
  const SymbolInfo* descend(const SymbolInfo* symbol, const symbols::Component* components,
                            std::size_t count, std::size_t index, Cache& cache);
  /// The walk of find from a symbol that matches components_[index].
  const SymbolInfo* findResolved(const SymbolInfo& from, std::size_t index);
  void store(std::size_t index, const SymbolInfo* symbol);
  const SymbolInfo* notFound(const std::string& path);
  void rollBack();
  void remember(const std::string& path, const SymbolInfo* symbol);

  std::vector<ProgramView> views_;
  symbols::StringMap<std::vector<std::uint32_t>> topByName_;  // lower-case name -> positions
  std::vector<std::unique_ptr<SymbolInfo>> roots_;            // the owned top-level symbols
  // Lookup cache: the lower-case components of a resolved prefix, each led
  // by its length (so no two component lists share a key) -> its symbol.
  symbols::StringMap<const SymbolInfo*> cache_;
  // Paths, exactly as given, that find resolved while the cache stayed as it
  // is now. A lookup answers from here as the walk would, since the walk
  // depends on nothing but the cache; any change of the cache empties it.
  symbols::StringMap<const SymbolInfo*> resolved_;
  std::size_t symbolCount_ = 0;

  // What the running find changed, undone when it misses.
  bool journaling_ = false;
  std::vector<Created> created_;
  std::vector<CacheChange> cacheChanges_;
  // Scratch of find, kept to reuse the storage.
  std::vector<symbols::Component> components_;
  std::string keys_;
  std::vector<std::size_t> keyEnds_;
};

}  // namespace kivo::vm
