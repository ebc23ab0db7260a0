#include <kivo/host/StateTransfer.h>

#include "TypeKeyword.h"

#include <kivo/vm/Callable.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kivo::host {

using vm::Access;
using vm::DataType;
using vm::Parameter;

const char* transferActionName(TransferAction action) {
  switch (action) {
    case TransferAction::Kept: return "kept";
    case TransferAction::Converted: return "converted";
    case TransferAction::Added: return "added";
    case TransferAction::Reset: return "reset";
    case TransferAction::Dropped: return "dropped";
  }
  return "?";
}

std::size_t TransferReport::count(TransferAction action) const {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [action](const TransferEntry& e) { return e.action == action; }));
}

std::vector<TransferEntry> TransferReport::strictViolations() const {
  std::vector<TransferEntry> found;
  for (const auto& e : entries)
    if (e.action == TransferAction::Reset || e.action == TransferAction::Dropped) found.push_back(e);
  return found;
}

std::string TransferReport::text(bool withKept) const {
  std::ostringstream out;
  for (const auto& e : entries) {
    if (!withKept && e.action == TransferAction::Kept) continue;
    out << transferActionName(e.action) << ' ' << e.path << " (";
    if (e.action == TransferAction::Added)
      out << e.newType;
    else if (e.action == TransferAction::Dropped || e.oldType == e.newType)
      out << e.oldType;
    else
      out << e.oldType << " -> " << e.newType;
    out << ')';
    if (!e.note.empty()) out << ": " << e.note;
    out << '\n';
  }
  out << count(TransferAction::Kept) << " kept, " << count(TransferAction::Converted) << " converted, "
      << count(TransferAction::Added) << " added, " << count(TransferAction::Reset) << " reset, "
      << count(TransferAction::Dropped) << " dropped\n";
  return out.str();
}

std::size_t StateTransfer::bytes() const {
  std::size_t total = 0;
  for (const auto& c : copies_) total += c.size;
  return total;
}

namespace {

constexpr int kMaxDepth = 32;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// A member of a function block instance that holds a value of its own.
bool isBlockValue(Access access) {
  return access == Access::Input || access == Access::Output || access == Access::Local;
}
/// A member of a function block instance that holds an address.
bool isBlockReference(Access access) { return access == Access::Internal || access == Access::InOut; }
/// A program variable that carries over from cycle to cycle.
bool isProgramState(Access access) {
  return access == Access::Input || access == Access::Output || access == Access::Local;
}

std::string dimensionsText(const Parameter& decl) {
  std::string text = "[";
  for (std::size_t i = 0; i < decl.dimensions.size(); ++i)
    text += (i ? "," : "") + std::to_string(decl.dimensions[i].first) + ".." +
            std::to_string(decl.dimensions[i].second);
  return text + "]";
}

/// Elements of an array below dimension d (its stride at dimension d-1).
std::uint64_t elementsBelow(const Parameter& array, std::size_t d) {
  std::uint64_t n = 1;
  for (std::size_t i = d; i < array.dimensions.size(); ++i)
    n *= static_cast<std::uint64_t>(std::int64_t{array.dimensions[i].second} - array.dimensions[i].first + 1);
  return n;
}

struct Rank {
  enum Family { None, Signed, Unsigned, Bits, Real } family = None;
  int rank = 0;
};

Rank rankOf(DataType type) {
  switch (type) {
    case DataType::SINT: return {Rank::Signed, 1};
    case DataType::INT: return {Rank::Signed, 2};
    case DataType::DINT: return {Rank::Signed, 3};
    case DataType::LINT: return {Rank::Signed, 4};
    case DataType::USINT: return {Rank::Unsigned, 1};
    case DataType::UINT: return {Rank::Unsigned, 2};
    case DataType::UDINT: return {Rank::Unsigned, 3};
    case DataType::ULINT: return {Rank::Unsigned, 4};
    case DataType::BYTE: return {Rank::Bits, 1};
    case DataType::WORD: return {Rank::Bits, 2};
    case DataType::DWORD: return {Rank::Bits, 3};
    case DataType::LWORD: return {Rank::Bits, 4};
    case DataType::REAL: return {Rank::Real, 3};
    case DataType::LREAL: return {Rank::Real, 4};
    default: return {};
  }
}

constexpr std::uint32_t kRankSize[] = {0, 1, 2, 4, 8};

/// Whether a value of type a converts to type b without loss, as the
/// implicit conversions of the language allow.
bool widens(DataType a, std::uint32_t aSize, DataType b, std::uint32_t bSize) {
  if ((a == DataType::STRING || a == DataType::WSTRING) && a == b) return bSize > aSize;
  const Rank x = rankOf(a), y = rankOf(b);
  if (x.family == Rank::None || y.family == Rank::None) return false;
  if (aSize != kRankSize[x.rank] || bSize != kRankSize[y.rank]) return false;
  if (x.family == y.family) return y.rank > x.rank;
  if (x.family == Rank::Unsigned && y.family == Rank::Signed) return y.rank > x.rank;
  // Every integer of up to 32 bits is exact in an LREAL.
  if ((x.family == Rank::Signed || x.family == Rank::Unsigned) && b == DataType::LREAL) return x.rank <= 3;
  return false;
}

}  // namespace

/// Works out the plan of a StateTransfer.
class TransferBuilder {
public:
  TransferBuilder(StateTransfer& plan, const vm::Unit& from, vm::Unit& to) : plan_(plan), from_(from), to_(to) {}

  void globals() {
    const auto& old = from_.global();
    const auto& now = to_.global();
    std::map<std::string, const Parameter*> oldByName;
    for (const auto& [name, decl] : old)
      if (decl != nullptr && isGlobalState(decl->access)) oldByName.emplace(lower(name), decl);
    for (const auto& [name, decl] : now) {
      if (decl == nullptr || !isGlobalState(decl->access)) continue;
      const std::string path = "." + name;
      const auto found = oldByName.find(lower(name));
      unsigned char* dst = globalAddress(to_, *decl);
      occupy(dst, decl->size);
      if (found == oldByName.end()) {
        add(TransferAction::Added, path, nullptr, decl);
        continue;
      }
      const Parameter* was = found->second;
      oldByName.erase(found);
      const unsigned char* src = globalAddress(const_cast<vm::Unit&>(from_), *was);
      regions_ = {was->access == Access::GlobalPersistent ? 1 : 0, decl->access == Access::GlobalPersistent ? 1 : 0};
      if (src == nullptr || dst == nullptr) {
        add(TransferAction::Reset, path, was, decl, "not inside the global memory");
        continue;
      }
      match(path, *was, src, *decl, dst, 0);
    }
    for (const auto& [name, decl] : old)
      if (decl != nullptr && oldByName.count(lower(name))) add(TransferAction::Dropped, "." + name, decl, nullptr);
  }

  void programs(const std::vector<vm::ProgramInfo*>& fromPrograms, const std::vector<vm::ProgramInfo*>& toPrograms) {
    std::vector<bool> matched(fromPrograms.size(), false);
    for (std::size_t n = 0; n < toPrograms.size(); ++n) {
      vm::ProgramInfo* now = toPrograms[n];
      if (now == nullptr) continue;
      const vm::Program& newProgram = programOf(to_, *now);
      std::size_t i = 0;
      while (i < fromPrograms.size() && (fromPrograms[i] == nullptr || !sameName(fromPrograms[i]->name(), now->name())))
        ++i;
      const auto& newParameters = newProgram.parameters();
      for (std::size_t k = 0; k < newParameters.size(); ++k)
        if (newParameters[k] != nullptr && isProgramState(newParameters[k]->access))
          occupy(now->variableAddress(static_cast<std::uint32_t>(k)), newParameters[k]->size);
      if (i == fromPrograms.size()) {
        for (const Parameter* p : newParameters)
          if (p != nullptr && isProgramState(p->access)) add(TransferAction::Added, now->name() + "." + p->name, nullptr, p);
        continue;
      }
      matched[i] = true;
      const vm::ProgramInfo& was = *fromPrograms[i];
      const vm::Program& oldProgram = programOf(from_, was);
      const auto& oldParameters = oldProgram.parameters();
      std::vector<bool> used(oldParameters.size(), false);
      for (std::size_t k = 0; k < newParameters.size(); ++k) {
        const Parameter* p = newParameters[k];
        if (p == nullptr || !isProgramState(p->access)) continue;
        const std::string path = now->name() + "." + p->name;
        std::size_t j = 0;
        while (j < oldParameters.size() &&
               (oldParameters[j] == nullptr || !isProgramState(oldParameters[j]->access) ||
                !sameName(oldParameters[j]->name, p->name)))
          ++j;
        if (j == oldParameters.size()) {
          add(TransferAction::Added, path, nullptr, p);
          continue;
        }
        used[j] = true;
        // Each program's frame and static block are memories of their own.
        regions_ = {static_cast<int>(2 + 2 * i + (vm::Unit::isStackParameter(oldParameters[j]->access) ? 1 : 0)),
                    static_cast<int>(2 + 2 * n + (vm::Unit::isStackParameter(p->access) ? 1 : 0))};
        const unsigned char* src = was.variableAddress(static_cast<std::uint32_t>(j));
        unsigned char* dst = now->variableAddress(static_cast<std::uint32_t>(k));
        if (src == nullptr || dst == nullptr) {
          add(TransferAction::Reset, path, oldParameters[j], p, "not inside the program's memory");
          continue;
        }
        match(path, *oldParameters[j], src, *p, dst, 0);
      }
      for (std::size_t j = 0; j < oldParameters.size(); ++j)
        if (!used[j] && oldParameters[j] != nullptr && isProgramState(oldParameters[j]->access))
          add(TransferAction::Dropped, was.name() + "." + oldParameters[j]->name, oldParameters[j], nullptr);
    }
    for (std::size_t i = 0; i < fromPrograms.size(); ++i) {
      if (matched[i] || fromPrograms[i] == nullptr) continue;
      for (const Parameter* p : programOf(from_, *fromPrograms[i]).parameters())
        if (p != nullptr && isProgramState(p->access))
          add(TransferAction::Dropped, fromPrograms[i]->name() + "." + p->name, p, nullptr);
    }
  }

  void finish() {
    // Copies in address order; those that touch, or lie as far apart on
    // both sides with only padding between them (no variable of the new
    // application), merged into one.
    std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return std::less<const unsigned char*>()(a.copy.to, b.copy.to);
    });
    std::sort(spans_.begin(), spans_.end());
    auto& copies = plan_.copies_;
    copies.reserve(pending_.size());
    const Pending* last = nullptr;
    for (const auto& p : pending_) {
      const auto& c = p.copy;
      if (c.size == 0) continue;
      if (last != nullptr && last->regions == p.regions && bridgeable(copies.back(), c)) {
        copies.back().size = static_cast<std::size_t>(c.to - copies.back().to) + c.size;
      } else {
        copies.push_back(c);
      }
      last = &p;
    }
  }

private:
  struct Pending {
    StateTransfer::Copy copy;
    std::pair<int, int> regions;  // the memories of source and target
  };

  void copy(const unsigned char* src, unsigned char* dst, std::size_t size) {
    pending_.push_back({{src, dst, size}, regions_});
  }

  void occupy(const unsigned char* at, std::size_t size) {
    if (at != nullptr && size > 0) {
      const auto begin = reinterpret_cast<std::uintptr_t>(at);
      spans_.emplace_back(begin, begin + size);
    }
  }

  /// Whether one copy from the start of a to the end of b does what the two
  /// do: the same distance on both sides, and nothing but padding between.
  bool bridgeable(const StateTransfer::Copy& a, const StateTransfer::Copy& b) const {
    constexpr std::uintptr_t kMostPadding = 64;
    const auto aFrom = reinterpret_cast<std::uintptr_t>(a.from), aTo = reinterpret_cast<std::uintptr_t>(a.to);
    const auto bFrom = reinterpret_cast<std::uintptr_t>(b.from), bTo = reinterpret_cast<std::uintptr_t>(b.to);
    if (bTo < aTo + a.size || bFrom < aFrom + a.size) return false;
    const std::uintptr_t gap = bTo - (aTo + a.size);
    if (gap != bFrom - (aFrom + a.size) || gap > kMostPadding) return false;
    if (gap == 0) return true;
    // The first variable that ends after the gap begins must begin after it ends.
    const std::uintptr_t g0 = aTo + a.size, g1 = bTo;
    const auto it = std::partition_point(spans_.begin(), spans_.end(), [g0](const auto& s) { return s.second <= g0; });
    return it == spans_.end() || it->first >= g1;
  }

  static bool isGlobalState(Access access) {
    return access == Access::Global || access == Access::GlobalPersistent;
  }

  static unsigned char* globalAddress(vm::Unit& unit, const Parameter& decl) {
    const bool persistent = decl.access == Access::GlobalPersistent;
    auto& memory = persistent ? unit.globalMemPersist() : unit.globalMem();
    const std::uint32_t base =
        persistent ? vm::VirtualMachine::offsetBaseGlobalPers() : vm::VirtualMachine::offsetBaseGlobal();
    const std::uint64_t offset = static_cast<std::uint32_t>(decl.offset - base);
    if (offset + decl.size > memory.size()) return nullptr;
    return memory.data() + offset;
  }

  static const vm::Program& programOf(const vm::Unit& unit, const vm::ProgramInfo& instance) {
    const auto found = unit.callables().find(instance.name());
    const auto* program = found == unit.callables().end() ? nullptr : dynamic_cast<const vm::Program*>(found->second);
    if (program == nullptr || program->parameters().size() != instance.variables().size())
      throw std::runtime_error("program instance " + instance.name() + " does not belong to the unit " + unit.name());
    return *program;
  }

  static const Parameter* resolved(const vm::Unit& unit, const Parameter& decl, int depth = 0) {
    if (decl.type != DataType::UDT) return &decl;
    if (depth > kMaxDepth) return nullptr;
    const auto found = unit.types().find(decl.typeName);
    if (found == unit.types().end() || found->second == nullptr) return nullptr;
    return resolved(unit, *found->second, depth + 1);
  }

  static const vm::Function* blockOf(const vm::Unit& unit, const Parameter& decl) {
    const auto found = unit.callables().find(decl.typeName);
    if (found == unit.callables().end() || found->second->kind() == vm::Callable::kProgram ||
        found->second->kind() == vm::Callable::kAction)
      return nullptr;
    return dynamic_cast<const vm::Function*>(found->second);
  }

  static std::string typeText(const vm::Unit& unit, const Parameter& decl, int depth = 0) {
    if (depth > kMaxDepth) return "...";
    switch (decl.type) {
      case DataType::STRING:
        return decl.size > 0 ? "STRING[" + std::to_string(decl.size - 1) + "]" : "STRING";
      case DataType::WSTRING:
        return decl.size > 1 ? "WSTRING[" + std::to_string(decl.size / 2 - 1) + "]" : "WSTRING";
      case DataType::ARRAY:
        return "ARRAY" + dimensionsText(decl) + " OF " +
               (decl.members.empty() || decl.members.front() == nullptr ? "?"
                                                                         : typeText(unit, *decl.members.front(), depth + 1));
      case DataType::UDT:
      case DataType::FB:
        return decl.typeName;
      case DataType::STRUCT:
        return decl.typeName.empty() ? "STRUCT" : decl.typeName;
      default:
        if (const char* name = typeKeyword(decl.type)) return name;
        return "?";
    }
  }

  /// Whether the bytes of a and b mean the same, members and function
  /// block internals included.
  bool same(const Parameter& a, const Parameter& b, int depth) {
    if (depth > kMaxDepth) return false;
    const Parameter* x = resolved(from_, a);
    const Parameter* y = resolved(to_, b);
    if (x == nullptr || y == nullptr) return false;
    if (x->type != y->type || x->size != y->size) return false;
    switch (x->type) {
      case DataType::STRUCT:
        if (x->members.size() != y->members.size()) return false;
        for (std::size_t i = 0; i < x->members.size(); ++i) {
          const Parameter* m = x->members[i];
          const Parameter* n = y->members[i];
          if (m == nullptr || n == nullptr || !sameName(m->name, n->name) || m->offset != n->offset ||
              !same(*m, *n, depth + 1))
            return false;
        }
        return true;
      case DataType::ARRAY:
        return x->dimensions == y->dimensions && !x->members.empty() && !y->members.empty() &&
               x->members.front() != nullptr && y->members.front() != nullptr &&
               same(*x->members.front(), *y->members.front(), depth + 1);
      case DataType::FB:
        return sameBlock(*x, *y, depth);
      case DataType::ENUM:
        return x->enumerators == y->enumerators;
      default:
        return true;
    }
  }

  bool sameBlock(const Parameter& a, const Parameter& b, int depth) {
    if (!sameName(a.typeName, b.typeName)) return false;
    const std::string key = lower(a.typeName);
    if (const auto known = sameBlocks_.find(key); known != sameBlocks_.end()) return known->second;
    const vm::Function* x = blockOf(from_, a);
    const vm::Function* y = blockOf(to_, b);
    bool result = x != nullptr && y != nullptr && x->parameters().size() == y->parameters().size();
    // Settled before the members are, so that a block met again inside
    // itself does not recurse.
    sameBlocks_[key] = result;
    for (std::size_t i = 0; result && i < x->parameters().size(); ++i) {
      const Parameter* m = x->parameters()[i];
      const Parameter* n = y->parameters()[i];
      result = m != nullptr && n != nullptr && sameName(m->name, n->name) && m->access == n->access &&
               m->offset == n->offset && m->size == n->size && same(*m, *n, depth + 1);
    }
    sameBlocks_[key] = result;
    return result;
  }

  /// Copies a value whose type is the same on both sides, leaving out
  /// the references that function block instances inside it hold.
  void copySame(const Parameter& decl, const unsigned char* src, unsigned char* dst, std::size_t size, int depth) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
    referenceSpans(decl, 0, holes, depth);
    std::sort(holes.begin(), holes.end());
    std::uint64_t at = 0;
    for (const auto& [begin, end] : holes) {
      if (begin > at) copy(src + at, dst + at, static_cast<std::size_t>(begin - at));
      at = std::max(at, end);
    }
    if (at < size) copy(src + at, dst + at, static_cast<std::size_t>(size - at));
  }

  /// Whether a value of this declaration holds a reference somewhere.
  bool holdsReference(const Parameter& decl, int depth) {
    if (depth > kMaxDepth) return false;
    const Parameter* d = resolved(from_, decl);
    if (d == nullptr) return false;
    switch (d->type) {
      case DataType::STRUCT:
        return std::any_of(d->members.begin(), d->members.end(),
                           [&](const Parameter* m) { return m != nullptr && holdsReference(*m, depth + 1); });
      case DataType::ARRAY:
        return !d->members.empty() && d->members.front() != nullptr && holdsReference(*d->members.front(), depth + 1);
      case DataType::FB: {
        const std::string key = lower(d->typeName);
        if (const auto known = referenceBlocks_.find(key); known != referenceBlocks_.end()) return known->second;
        referenceBlocks_[key] = false;
        bool result = false;
        if (const vm::Function* block = blockOf(from_, *d))
          for (const Parameter* p : block->parameters())
            if (p != nullptr && (isBlockReference(p->access) || (isBlockValue(p->access) && holdsReference(*p, depth + 1))))
              result = true;
        referenceBlocks_[key] = result;
        return result;
      }
      default:
        return false;
    }
  }

  void referenceSpans(const Parameter& decl, std::uint64_t base, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out,
                      int depth) {
    if (depth > kMaxDepth || !holdsReference(decl, depth)) return;
    const Parameter* d = resolved(from_, decl);
    switch (d->type) {
      case DataType::STRUCT:
        for (const Parameter* m : d->members)
          if (m != nullptr) referenceSpans(*m, base + m->offset, out, depth + 1);
        break;
      case DataType::ARRAY: {
        const Parameter& element = *d->members.front();
        const std::uint64_t n = elementsBelow(*d, 0);
        for (std::uint64_t i = 0; i < n; ++i) referenceSpans(element, base + i * element.size, out, depth + 1);
        break;
      }
      case DataType::FB:
        if (const vm::Function* block = blockOf(from_, *d))
          for (const Parameter* p : block->parameters()) {
            if (p == nullptr) continue;
            if (isBlockReference(p->access))
              out.emplace_back(base + p->offset, base + p->offset + p->size);
            else if (isBlockValue(p->access))
              referenceSpans(*p, base + p->offset, out, depth + 1);
          }
        break;
      default:
        break;
    }
  }

  void add(TransferAction action, const std::string& path, const Parameter* was, const Parameter* now,
           std::string note = {}) {
    if (quiet_ > 0) return;
    plan_.report_.entries.push_back({action, path, was ? typeText(from_, *was) : std::string(),
                                     now ? typeText(to_, *now) : std::string(), std::move(note)});
  }

  /// Moves the value of a (at src) into b (at dst), or leaves b at its
  /// initial value.
  void match(const std::string& path, const Parameter& a, const unsigned char* src, const Parameter& b, unsigned char* dst,
             int depth) {
    if (depth > kMaxDepth) {
      add(TransferAction::Reset, path, &a, &b, "nested too deeply");
      return;
    }
    if (same(a, b, depth)) {
      copySame(a, src, dst, a.size, depth);
      add(TransferAction::Kept, path, &a, &b);
      return;
    }
    const Parameter* x = resolved(from_, a);
    const Parameter* y = resolved(to_, b);
    if (x != nullptr && y != nullptr) {
      if (x->type == DataType::STRUCT && y->type == DataType::STRUCT) {
        std::vector<std::pair<std::string, const Parameter*>> members;
        for (const Parameter* m : x->members)
          if (m != nullptr) members.emplace_back(m->name, m);
        matchMembers(path, members, src, y->members, dst, depth, [](const Parameter*) { return true; });
        return;
      }
      if (x->type == DataType::FB && y->type == DataType::FB && sameName(x->typeName, y->typeName)) {
        const vm::Function* oldBlock = blockOf(from_, *x);
        const vm::Function* newBlock = blockOf(to_, *y);
        if (oldBlock != nullptr && newBlock != nullptr) {
          std::vector<std::pair<std::string, const Parameter*>> members;
          for (const Parameter* m : oldBlock->parameters())
            if (m != nullptr && isBlockValue(m->access)) members.emplace_back(m->name, m);
          matchMembers(path, members, src, newBlock->parameters(), dst, depth,
                       [](const Parameter* p) { return isBlockValue(p->access); });
          return;
        }
      }
      if (x->type == DataType::ARRAY && y->type == DataType::ARRAY && x->dimensions.size() == y->dimensions.size() &&
          !x->members.empty() && !y->members.empty() && x->members.front() != nullptr && y->members.front() != nullptr) {
        matchArray(path, a, *x, src, b, *y, dst, depth);
        return;
      }
      if (widens(x->type, x->size, y->type, y->size)) {
        if (x->type == DataType::STRING || x->type == DataType::WSTRING)
          copy(src, dst, x->size);  // the old text with its terminator
        else
          plan_.conversions_.push_back({src, dst, static_cast<std::uint8_t>(x->type), static_cast<std::uint8_t>(y->type),
                                        x->size, y->size});
        add(TransferAction::Converted, path, &a, &b);
        return;
      }
    }
    add(TransferAction::Reset, path, &a, &b);
  }

  template <class Keep>
  void matchMembers(const std::string& path, std::vector<std::pair<std::string, const Parameter*>> old,
                    const unsigned char* src, const std::vector<Parameter*>& members, unsigned char* dst, int depth,
                    Keep keep) {
    for (const Parameter* n : members) {
      if (n == nullptr || !keep(n)) continue;
      const std::string memberPath = path + "." + n->name;
      const auto found = std::find_if(old.begin(), old.end(), [&](const auto& m) { return sameName(m.first, n->name); });
      if (found == old.end()) {
        add(TransferAction::Added, memberPath, nullptr, n);
        continue;
      }
      const Parameter* m = found->second;
      old.erase(found);
      match(memberPath, *m, src + m->offset, *n, dst + n->offset, depth + 1);
    }
    for (const auto& [name, m] : old) add(TransferAction::Dropped, path + "." + name, m, nullptr);
  }

  void matchArray(const std::string& path, const Parameter& a, const Parameter& x, const unsigned char* src,
                  const Parameter& b, const Parameter& y, unsigned char* dst, int depth) {
    const Parameter& oldElement = *x.members.front();
    const Parameter& newElement = *y.members.front();
    const std::size_t dims = x.dimensions.size();
    std::vector<std::pair<std::int64_t, std::int64_t>> common(dims);
    bool any = true;
    for (std::size_t d = 0; d < dims; ++d) {
      common[d] = {std::max<std::int64_t>(x.dimensions[d].first, y.dimensions[d].first),
                   std::min<std::int64_t>(x.dimensions[d].second, y.dimensions[d].second)};
      if (common[d].first > common[d].second) any = false;
    }
    const bool sameElement = same(oldElement, newElement, depth + 1);
    const bool sameBounds = x.dimensions == y.dimensions;
    // Element by element, reporting the first one only, for all of them.
    std::size_t before = plan_.report_.entries.size();
    if (any) {
      std::vector<std::int64_t> index(dims);
      for (std::size_t d = 0; d < dims; ++d) index[d] = common[d].first;
      bool first = true;
      for (;;) {
        std::uint64_t oldAt = 0, newAt = 0;
        for (std::size_t d = 0; d < dims; ++d) {
          oldAt += static_cast<std::uint64_t>(index[d] - x.dimensions[d].first) * elementsBelow(x, d + 1);
          newAt += static_cast<std::uint64_t>(index[d] - y.dimensions[d].first) * elementsBelow(y, d + 1);
        }
        if (!first) ++quiet_;
        match(path + "[*]", oldElement, src + oldAt * oldElement.size, newElement, dst + newAt * newElement.size,
              depth + 1);
        if (!first) --quiet_;
        first = false;
        bool done = true;
        for (std::size_t d = dims; d > 0; --d) {
          if (++index[d - 1] <= common[d - 1].second) {
            done = false;
            break;
          }
          index[d - 1] = common[d - 1].first;
        }
        if (done) break;
      }
    }
    if (sameBounds) return;  // the element entries tell it all
    std::string note;
    if (any) {
      std::string commonText = "[";
      for (std::size_t d = 0; d < dims; ++d)
        commonText += (d ? "," : "") + std::to_string(common[d].first) + ".." + std::to_string(common[d].second);
      note = "elements " + commonText + "] carried over";
    } else {
      note = "no element in common";
    }
    // Elements only the new bounds hold are new; those only the old held
    // are lost.
    const std::uint64_t kept = any ? [&] {
      std::uint64_t n = 1;
      for (const auto& [lo, hi] : common) n *= static_cast<std::uint64_t>(hi - lo + 1);
      return n;
    }()
                                   : 0;
    const std::uint64_t oldCount = elementsBelow(x, 0), newCount = elementsBelow(y, 0);
    // When the elements kept whole, the element entry says "kept": the
    // array itself was converted to other bounds.
    if (sameElement && plan_.report_.entries.size() == before + 1) plan_.report_.entries.pop_back();
    add(TransferAction::Converted, path, &a, &b, note);
    if (newCount > kept) add(TransferAction::Added, path + "[new]", nullptr, &newElement,
                             std::to_string(newCount - kept) + " element(s) at their initial value");
    if (oldCount > kept) add(TransferAction::Dropped, path + "[old]", &oldElement, nullptr,
                             std::to_string(oldCount - kept) + " element(s) no longer declared");
  }

  StateTransfer& plan_;
  const vm::Unit& from_;
  vm::Unit& to_;
  int quiet_ = 0;
  std::pair<int, int> regions_{0, 0};
  std::vector<Pending> pending_;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans_;  // of the new top-level variables
  std::map<std::string, bool> sameBlocks_;
  std::map<std::string, bool> referenceBlocks_;
};

StateTransfer::StateTransfer(const vm::Unit& from, const std::vector<vm::ProgramInfo*>& fromPrograms, vm::Unit& to,
                             const std::vector<vm::ProgramInfo*>& toPrograms) {
  TransferBuilder builder(*this, from, to);
  builder.globals();
  builder.programs(fromPrograms, toPrograms);
  builder.finish();
}

namespace {

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

void StateTransfer::apply() const noexcept {
  for (const auto& c : copies_) std::memcpy(c.to, c.from, c.size);
  for (const auto& c : conversions_) {
    const auto source = static_cast<DataType>(c.source);
    const auto target = static_cast<DataType>(c.target);
    const Rank from = rankOf(source);
    if (target == DataType::LREAL) {
      double value = 0;
      switch (from.family) {
        case Rank::Real: value = load<float>(c.from); break;
        case Rank::Signed:
          value = c.fromSize == 1   ? load<std::int8_t>(c.from)
                  : c.fromSize == 2 ? load<std::int16_t>(c.from)
                                    : load<std::int32_t>(c.from);
          break;
        default:
          value = c.fromSize == 1   ? load<std::uint8_t>(c.from)
                  : c.fromSize == 2 ? load<std::uint16_t>(c.from)
                                    : load<std::uint32_t>(c.from);
          break;
      }
      store(c.to, value);
      continue;
    }
    // An integer or bit string into a wider one: signed ones extend
    // their sign, the others fill with zeros.
    std::uint64_t bits = 0;
    if (from.family == Rank::Signed) {
      const std::int64_t value = c.fromSize == 1   ? load<std::int8_t>(c.from)
                                 : c.fromSize == 2 ? load<std::int16_t>(c.from)
                                 : c.fromSize == 4 ? load<std::int32_t>(c.from)
                                                   : load<std::int64_t>(c.from);
      bits = static_cast<std::uint64_t>(value);
    } else {
      bits = c.fromSize == 1   ? load<std::uint8_t>(c.from)
             : c.fromSize == 2 ? load<std::uint16_t>(c.from)
             : c.fromSize == 4 ? load<std::uint32_t>(c.from)
                               : load<std::uint64_t>(c.from);
    }
    switch (c.toSize) {
      case 2: store(c.to, static_cast<std::uint16_t>(bits)); break;
      case 4: store(c.to, static_cast<std::uint32_t>(bits)); break;
      case 8: store(c.to, bits); break;
      default: break;
    }
  }
}

}  // namespace kivo::host
