#include "sema/Checker.h"

#include "sema/Builtins.h"
#include "sema/Fold.h"

#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Frontend.h>
#include <kivo/stc/Model.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace kivo::stc::sema {

namespace {

enum class State { None, Busy, Done };

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string typeText(const Type* t) { return t->displayName(); }

bool isParameter(VarSection s) {
  return s == VarSection::Input || s == VarSection::InOut || s == VarSection::Output;
}

class Checker {
 public:
  Checker(Model& model, Diagnostics& diagnostics)
      : m_(model), d_(diagnostics), registry_(std::make_shared<BuiltinRegistry>()), builtins_(*registry_) {
    m_.builtins = registry_;
  }

  void run() {
    declare();
    for (auto& td : m_.typeDecls) resolveTypeDecl(*td, td->range);
    for (auto& g : m_.globals) ensureVar(*g);
    for (auto& c : m_.configurations) {
      for (auto& g : c->globals) ensureVar(*g);
      for (auto& r : c->resources) {
        for (auto& g : r->globals) ensureVar(*g);
      }
    }
    for (auto& p : m_.pous) {
      if (p->kind == PouKind::Function) makeResult(*p);
      for (auto& v : p->vars) ensureVar(*v);
    }
    checkContainment();
    for (auto& p : m_.pous) {
      pou_ = p.get();
      checkBody(p->body);
    }
    for (auto& a : m_.actions) {
      if (!a->pou) continue;
      pou_ = a->pou;
      checkBody(a->body);
    }
    pou_ = nullptr;
    for (auto& c : m_.configurations) checkConfiguration(*c);
  }

 private:
  // ------------------------------------------------------------- helpers
  const Type* error() const { return m_.types.elementary(TypeKind::Error); }
  const Type* elementary(TypeKind k) const { return m_.types.elementary(k); }
  void report(SourceRange r, std::string message) { d_.error(r, std::move(message)); }

  struct ScopeGuard {
    ScopeGuard(const Pou*& slot, const Pou* value) : slot_(slot), saved_(slot) { slot_ = value; }
    ~ScopeGuard() { slot_ = saved_; }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    const Pou*& slot_;
    const Pou* saved_;
  };

  struct FlagGuard {
    FlagGuard(bool& slot, bool value) : slot_(slot), saved_(slot) { slot_ = value; }
    ~FlagGuard() { slot_ = saved_; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;
    bool& slot_;
    bool saved_;
  };

  // Resolving one declaration may resolve another first; a long chain of
  // such references is bounded like nesting.
  struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool tooDeep() const { return depth_ > Frontend::kMaxNesting; }
    int& depth_;
  };

  // ------------------------------------------------------------- declarations
  void declare() {
    std::unordered_map<std::string, SourceRange> topNames;
    auto claim = [&](const std::string& name, SourceRange r) {
      const auto [it, inserted] = topNames.emplace(canonicalName(name), r);
      if (!inserted) report(r, "redefinition of " + quoted(name));
      return inserted;
    };
    for (auto& p : m_.pous) {
      if (p->name.empty() || !claim(p->name, p->range)) continue;
      if (m_.types.findElementary(p->name)) {
        report(p->range, quoted(p->name) + " is the name of an elementary type");
        continue;
      }
      pous_[canonicalName(p->name)] = p.get();
      if (p->kind == PouKind::FunctionBlock) {
        Type* t = m_.types.create(TypeKind::FunctionBlock);
        t->name = p->name;
        t->range = p->range;
        t->pou = p.get();
        p->instanceType = t;
      }
    }
    for (auto& td : m_.typeDecls) {
      if (!claim(td->name, td->range)) continue;
      if (m_.types.findElementary(td->name)) {
        report(td->range, quoted(td->name) + " is the name of an elementary type");
        continue;
      }
      typeDecls_[canonicalName(td->name)] = td.get();
    }
    auto declareGlobal = [&](VarDecl& g) {
      const auto [it, inserted] = globals_.emplace(canonicalName(g.name), &g);
      if (!inserted) report(g.range, "redefinition of global variable " + quoted(g.name));
    };
    for (auto& g : m_.globals) declareGlobal(*g);
    for (auto& c : m_.configurations) {
      for (auto& g : c->globals) declareGlobal(*g);
      for (auto& r : c->resources) {
        for (auto& g : r->globals) declareGlobal(*g);
      }
    }
    for (auto& p : m_.pous) {
      auto& vars = vars_[p.get()];
      for (auto& v : p->vars) {
        if (!vars.emplace(canonicalName(v->name), v.get()).second) {
          report(v->range, "redefinition of " + quoted(v->name));
        } else if (p->kind == PouKind::Function && sameName(v->name, p->name)) {
          report(v->range, quoted(v->name) + " is the name of the function's result");
        }
      }
    }
    for (auto& a : m_.actions) {
      auto it = pous_.find(canonicalName(a->ownerName));
      if (it == pous_.end()) {
        if (!a->ownerName.empty()) report(a->ownerRange, "undeclared POU " + quoted(a->ownerName) + " for action " + quoted(a->name));
        continue;
      }
      Pou* owner = it->second;
      if (owner->kind == PouKind::Function) {
        report(a->ownerRange, "a FUNCTION cannot have actions");
        continue;
      }
      if (owner->findAction(a->name)) {
        report(a->range, "redefinition of action " + quoted(a->name));
        continue;
      }
      if (vars_[owner].count(canonicalName(a->name))) {
        report(a->range, "action " + quoted(a->name) + " has the name of a variable of " + quoted(owner->name));
        continue;
      }
      a->pou = owner;
      owner->actions.push_back(a.get());
    }
  }

  void makeResult(Pou& p) {
    p.returnType = p.returnSyntax ? resolveTypeSyntax(*p.returnSyntax, {}) : elementary(TypeKind::Void);
    if (p.returnType->kind == TypeKind::FunctionBlock) {
      report(p.returnSyntax->range, "a function cannot return a function block instance");
      p.returnType = error();
    }
    if (p.returnType->kind == TypeKind::Void) return;
    auto r = std::make_unique<VarDecl>();
    r->name = p.name;
    r->range = p.range;
    r->section = VarSection::Result;
    r->pou = &p;
    r->type = p.returnType;
    r->initial = p.returnType->initial;
    p.result = r.get();
    varState_[r.get()] = State::Done;
    vars_[&p].emplace(canonicalName(p.name), r.get());
    p.vars.push_back(std::move(r));
  }

  // ------------------------------------------------------------- types
  const Type* resolveNamed(const std::string& name, SourceRange r) {
    if (const Type* t = m_.types.findElementary(name)) return t;
    const std::string key = canonicalName(name);
    if (auto it = typeDecls_.find(key); it != typeDecls_.end()) return resolveTypeDecl(*it->second, r);
    if (auto it = pous_.find(key); it != pous_.end()) {
      if (it->second->kind == PouKind::FunctionBlock) return it->second->instanceType;
      report(r, quoted(name) + " is a " + (it->second->kind == PouKind::Program ? "program" : "function") + ", not a type");
      return error();
    }
    report(r, "unknown type " + quoted(name));
    return error();
  }

  const Type* resolveTypeDecl(TypeDecl& td, SourceRange use) {
    State& state = typeState_[&td];
    if (state == State::Done) return td.type ? td.type : error();
    if (state == State::Busy) {
      report(use, "type " + quoted(td.name) + " refers to itself");
      return error();
    }
    DepthGuard depth(resolving_);
    if (depth.tooDeep()) {
      report(use, "type definitions are nested too deeply");
      return error();
    }
    state = State::Busy;
    const Type* t = error();
    if (td.syntax) {
      const TypeSyntax::Kind kind = td.syntax->kind;
      t = resolveTypeSyntax(*td.syntax, td.name);
      if (!t->isError() && (kind == TypeSyntax::Kind::Named || kind == TypeSyntax::Kind::String)) {
        // An alias with its own default, or a named string type, is a type of its own.
        if (td.initializer || kind == TypeSyntax::Kind::String) {
          Type* copy = m_.types.create(t->kind);
          *copy = *t;
          copy->name = td.name;
          copy->range = td.range;
          t = copy;
        }
      }
    }
    if (td.initializer && !t->isError()) {
      td.initial = evalInitializer(*td.initializer, t);
      const_cast<Type*>(t)->initial = td.initial;
    }
    td.initial = t->initial;
    td.type = t;
    typeState_[&td] = State::Done;
    return t;
  }

  std::optional<Int128> constantInteger(Expr& e, const char* what) {
    FlagGuard constant(constantOnly_, true);
    checkExpr(e, nullptr);
    if (e.type->isError()) return std::nullopt;
    if (!e.type->isInteger() || !e.constant || e.constant->kind != Value::Kind::Integer) {
      report(e.range, std::string(what) + " must be a constant integer");
      return std::nullopt;
    }
    return e.constant->integer;
  }

  const Type* resolveTypeSyntax(TypeSyntax& ts, const std::string& declName) {
    if (ts.resolved) return ts.resolved;
    DepthGuard depth(resolving_);
    if (depth.tooDeep()) {
      report(ts.range, "type definitions are nested too deeply");
      return ts.resolved = error();
    }
    const Type* result = error();
    switch (ts.kind) {
      case TypeSyntax::Kind::Named:
        result = ts.name.empty() ? error() : resolveNamed(ts.name, ts.nameRange);
        break;
      case TypeSyntax::Kind::String: {
        std::int64_t length = kDefaultStringLength;
        if (ts.length) {
          const auto n = constantInteger(*ts.length, "string length");
          if (!n) break;
          if (*n < 1 || *n > kMaxStringLength) {
            report(ts.length->range, "string length must be between 1 and " + std::to_string(kMaxStringLength));
            break;
          }
          length = static_cast<std::int64_t>(*n);
        }
        result = m_.types.string(ts.wide, length);
        break;
      }
      case TypeSyntax::Kind::Array: result = resolveArray(ts, declName); break;
      case TypeSyntax::Kind::Subrange: result = resolveSubrange(ts, declName); break;
      case TypeSyntax::Kind::Enum: result = resolveEnum(ts, declName); break;
      case TypeSyntax::Kind::Struct: result = resolveStruct(ts, declName); break;
    }
    ts.resolved = result;
    return result;
  }

  const Type* resolveArray(TypeSyntax& ts, const std::string& declName) {
    std::vector<ArrayDimension> dims;
    bool ok = true;
    UInt128 count = 1;
    for (auto& b : ts.dimensions) {
      const auto lo = b.lower ? constantInteger(*b.lower, "array bound") : std::nullopt;
      const auto hi = b.upper ? constantInteger(*b.upper, "array bound") : std::nullopt;
      if (!lo || !hi) {
        ok = false;
        continue;
      }
      // Plain copies: gcc cannot follow the optionals past the check above.
      const Int128 low = *lo;
      const Int128 high = *hi;
      constexpr Int128 kMin = INT32_MIN;
      constexpr Int128 kMax = INT32_MAX;
      if (low < kMin || low > kMax || high < kMin || high > kMax) {
        report(b.lower->range, "array bound is out of the range of DINT");
        ok = false;
        continue;
      }
      if (low > high) {
        report(b.lower->range, "array lower bound " + valueText(Value::integral(low)) +
                                   " is greater than its upper bound " + valueText(Value::integral(high)));
        ok = false;
        continue;
      }
      dims.push_back({static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)});
      count *= static_cast<UInt128>(high - low + 1);
      if (count > UInt128{INT32_MAX}) {
        report(ts.range, "array has too many elements");
        ok = false;
        break;
      }
    }
    const Type* element = ts.element ? resolveTypeSyntax(*ts.element, {}) : error();
    if (!ok || element->isError()) return error();
    Type* t = m_.types.create(TypeKind::Array);
    t->name = declName;
    t->range = ts.range;
    t->element = element;
    t->dimensions = std::move(dims);
    return t;
  }

  const Type* resolveSubrange(TypeSyntax& ts, const std::string& declName) {
    const Type* base = resolveNamed(ts.name, ts.nameRange);
    if (base->isError()) return error();
    if (!base->isInteger()) {
      report(ts.nameRange, "a subrange needs an integer base type, not " + typeText(base));
      return error();
    }
    auto& b = ts.dimensions.front();
    const auto lo = constantInteger(*b.lower, "subrange bound");
    const auto hi = constantInteger(*b.upper, "subrange bound");
    if (!lo || !hi) return error();
    if (!fitsIn(*lo, base) || !fitsIn(*hi, base)) {
      report(b.lower->range, "subrange bounds must fit in " + typeText(base));
      return error();
    }
    if (*lo > *hi) {
      report(b.lower->range, "subrange lower bound is greater than its upper bound");
      return error();
    }
    Type* t = m_.types.create(TypeKind::Subrange);
    t->name = declName;
    t->range = ts.range;
    t->base = base->arithmetic();
    t->lower = static_cast<std::int64_t>(*lo);
    t->upper = static_cast<std::int64_t>(*hi);
    t->initial = Value::integral(*lo);
    return t;
  }

  const Type* resolveEnum(TypeSyntax& ts, const std::string& declName) {
    const Type* base = elementary(TypeKind::Int);
    if (!ts.name.empty()) {
      base = resolveNamed(ts.name, ts.nameRange);
      if (base->isError()) return error();
      if (!base->isInteger() && !(base->isBitString() && base->kind != TypeKind::Bool)) {
        report(ts.nameRange, "an enumeration needs an integer base type, not " + typeText(base));
        return error();
      }
    }
    Type* t = m_.types.create(TypeKind::Enum);
    t->name = declName;
    t->range = ts.range;
    t->base = base;
    Int128 next = 0;
    for (auto& item : ts.enumerators) {
      if (t->findEnumerator(item.name)) {
        report(item.range, "redefinition of enumerator " + quoted(item.name));
        continue;
      }
      Int128 value = next;
      if (item.value) {
        const auto v = constantInteger(*item.value, "enumerator value");
        if (v) value = *v;
      }
      if (!fitsIn(value, base)) {
        report(item.value ? item.value->range : item.range,
               "enumerator value " + valueText(Value::integral(value)) + " does not fit in " + typeText(base));
        value = 0;
      }
      t->enumerators.push_back({item.name, static_cast<std::int64_t>(value), item.range});
      next = value + 1;
    }
    if (!t->enumerators.empty()) t->initial = Value::integral(t->enumerators.front().value);
    for (const Enumerator& e : t->enumerators) enumerators_[canonicalName(e.name)].push_back(t);
    return t;
  }

  const Type* resolveStruct(TypeSyntax& ts, const std::string& declName) {
    Type* t = m_.types.create(TypeKind::Struct);
    t->name = declName;
    t->range = ts.range;
    for (auto& member : ts.members) {
      if (t->findMember(member->name)) {
        report(member->range, "redefinition of member " + quoted(member->name));
        continue;
      }
      if (member->location) report(member->location->range, "a structure member cannot have a location");
      const Type* mt = member->typeSyntax ? resolveTypeSyntax(*member->typeSyntax, {}) : error();
      member->type = mt;
      StructMember sm;
      sm.name = member->name;
      sm.type = mt;
      sm.range = member->range;
      if (member->initializer && !mt->isError()) sm.initial = evalInitializer(*member->initializer, mt);
      else sm.initial = mt->initial;
      member->initial = sm.initial;
      t->members.push_back(std::move(sm));
    }
    return t;
  }

  // Function blocks and structures that contain themselves have no size.
  void checkContainment() {
    std::unordered_map<const Type*, State> state;
    std::vector<const Type*> stack;
    std::function<bool(const Type*)> visit = [&](const Type* t) -> bool {
      while (t->kind == TypeKind::Array) t = t->element;
      if (t->kind != TypeKind::FunctionBlock && t->kind != TypeKind::Struct) return true;
      State& s = state[t];
      if (s == State::Done) return true;
      if (s == State::Busy) {
        report(t->range, (t->kind == TypeKind::FunctionBlock ? "function block " : "structure ") + quoted(t->name) +
                             " contains an instance of itself");
        return false;
      }
      if (stack.size() > static_cast<std::size_t>(Frontend::kMaxNesting)) {
        report(t->range, "types are nested too deeply");
        return false;
      }
      s = State::Busy;
      stack.push_back(t);
      bool ok = true;
      if (t->kind == TypeKind::Struct) {
        for (const StructMember& m : t->members) ok = ok && visit(m.type);
      } else {
        for (const auto& v : t->pou->vars) {
          if (v->section != VarSection::InOut && v->section != VarSection::External && v->type) ok = ok && visit(v->type);
        }
      }
      stack.pop_back();
      state[t] = State::Done;
      return ok;
    };
    for (auto& p : m_.pous) {
      if (p->instanceType) visit(p->instanceType);
    }
  }

  // ------------------------------------------------------------- variables
  void ensureVar(VarDecl& v) {
    State& state = varState_[&v];
    if (state == State::Done) return;
    if (state == State::Busy) {
      report(v.range, quoted(v.name) + " is defined in terms of itself");
      v.type = error();
      return;
    }
    DepthGuard depth(resolving_);
    if (depth.tooDeep()) {
      report(v.range, "declarations refer to one another too deeply");
      v.type = error();
      return;
    }
    state = State::Busy;
    ScopeGuard scope(pou_, v.pou);
    v.type = v.typeSyntax ? resolveTypeSyntax(*v.typeSyntax, {}) : error();
    checkDeclarationRules(v);
    if (v.section == VarSection::External) {
      bindExternal(v);
    } else if (v.initializer && !v.type->isError()) {
      v.initial = evalInitializer(*v.initializer, v.type);
    } else {
      v.initial = v.type->initial;
    }
    varState_[&v] = State::Done;
  }

  void checkDeclarationRules(VarDecl& v) {
    const Pou* p = v.pou;
    const std::string_view section = sectionKeyword(v.section);
    if (p && v.section == VarSection::Global) {
      report(v.range, "VAR_GLOBAL belongs at the top level of a file or in a CONFIGURATION, not in a POU");
    }
    if (v.constant && (v.retain || v.persistent)) report(v.range, "a CONSTANT cannot be RETAIN or PERSISTENT");
    if (v.constant && v.section != VarSection::Var && v.section != VarSection::Global &&
        v.section != VarSection::External) {
      report(v.range, std::string(section) + " cannot be CONSTANT");
    }
    if ((v.retain || v.persistent) &&
        ((p && p->kind == PouKind::Function) || v.section == VarSection::Temp || v.section == VarSection::InOut ||
         v.section == VarSection::External)) {
      report(v.range, std::string(v.persistent ? "PERSISTENT" : "RETAIN") + " is not allowed " +
                          (p && p->kind == PouKind::Function ? std::string("in a FUNCTION") : "in " + std::string(section)));
    }
    if (v.location) {
      const bool allowed = (!p && v.section == VarSection::Global) ||
                           (p && p->kind == PouKind::Program && v.section == VarSection::Var);
      if (!allowed) {
        report(v.location->range, "a located variable (AT) must be declared in VAR of a PROGRAM or in VAR_GLOBAL");
      } else if (!v.type->isError()) {
        checkLocationFits(v);
      }
    }
    if (p && p->kind == PouKind::Function && containsInstance(v.type)) {
      report(v.range, "a FUNCTION cannot hold function block instances");
    }
    if (v.section == VarSection::External && v.initializer) {
      report(v.initializer->range, "a VAR_EXTERNAL cannot have an initial value");
    }
  }

  static bool containsInstance(const Type* t) {
    while (t->kind == TypeKind::Array) t = t->element;
    if (t->kind == TypeKind::FunctionBlock) return true;
    if (t->kind == TypeKind::Struct) {
      return std::any_of(t->members.begin(), t->members.end(), [](const StructMember& m) { return containsInstance(m.type); });
    }
    return false;
  }

  void checkLocationFits(VarDecl& v) {
    const Type* t = v.type->arithmetic();
    if (t->kind == TypeKind::Enum) t = t->base;
    const unsigned bits = t->isElementary() && !t->isString() ? t->bits() : 0;
    const unsigned size = v.location->size == 'X' ? 1 : v.location->size == 'B' ? 8 : v.location->size == 'W' ? 16
                        : v.location->size == 'D' ? 32 : 64;
    if (bits != size) {
      report(v.location->range, "location " + v.location->text + " (" + std::to_string(size) +
                                    (size == 1 ? " bit" : " bits") + ") does not fit type " + typeText(v.type));
    }
  }

  void bindExternal(VarDecl& v) {
    auto it = globals_.find(canonicalName(v.name));
    if (it == globals_.end()) {
      report(v.range, "no global variable " + quoted(v.name) + " for this VAR_EXTERNAL");
      v.type = error();
      return;
    }
    VarDecl& g = *it->second;
    ensureVar(g);
    v.global = &g;
    if (!v.type->isError() && !g.type->isError() && !sameType(v.type, g.type)) {
      report(v.typeSyntax->range, "VAR_EXTERNAL " + quoted(v.name) + " has type " + typeText(v.type) +
                                      " but the global has type " + typeText(g.type));
    }
    if (g.constant && !v.constant) report(v.range, "VAR_EXTERNAL of the constant global " + quoted(g.name) + " must be CONSTANT");
    v.initial = g.initial;
  }

  static bool sameType(const Type* a, const Type* b) {
    if (a == b) return true;
    if (a->kind != b->kind) return false;
    if (a->isString()) return a->length == b->length;
    if (a->isElementary()) return a->name.empty() == b->name.empty() || true;
    if (a->kind == TypeKind::Array) return isImplicitlyConvertible(a, b);
    return false;
  }

  Value evalInitializer(Initializer& init, const Type* type) {
    if (type->isError()) return {};
    switch (init.kind) {
      case Initializer::Kind::Expression: {
        if (!init.expr) return {};
        FlagGuard constant(constantOnly_, true);
        checkExpr(*init.expr, type);
        if (init.expr->type->isError()) return {};
        if (type->kind == TypeKind::Array || type->kind == TypeKind::Struct || type->kind == TypeKind::FunctionBlock) {
          if (!coerce(*init.expr, type)) return {};
        } else if (!coerce(*init.expr, type)) {
          return {};
        }
        if (!init.expr->constant) {
          report(init.expr->range, "initial value must be a constant expression");
          return {};
        }
        return *init.expr->constant;
      }
      case Initializer::Kind::Array: {
        if (type->kind != TypeKind::Array) {
          report(init.range, "an array initial value [...] cannot initialise type " + typeText(type));
          return {};
        }
        Value v;
        v.kind = Value::Kind::Array;
        const UInt128 capacity = type->elementCount();
        UInt128 total = 0;
        bool reported = false;
        for (auto& item : init.items) {
          UInt128 count = 1;
          if (item.repeat) {
            const Int128 n = item.repeat->as<LiteralExpr>()->value.integer;
            count = static_cast<UInt128>(n);
          }
          Value element = item.value ? evalInitializer(*item.value, type->element) : Value{};
          total += count;
          if (total > capacity) {
            if (!reported) {
              report(item.value ? item.value->range : item.repeat->range,
                     "too many initial values for " + typeText(type) + " (" + std::to_string(type->elementCount()) +
                         " elements)");
            }
            reported = true;
            continue;
          }
          v.elements.push_back(std::move(element));
          v.repeats.push_back(static_cast<std::uint64_t>(count));
        }
        return v;
      }
      case Initializer::Kind::Struct: {
        Value v;
        v.kind = Value::Kind::Struct;
        if (type->kind == TypeKind::Struct) {
          v.elements.resize(type->members.size());
          std::vector<bool> seen(type->members.size());
          for (auto& mi : init.members) {
            const StructMember* m = type->findMember(mi.name);
            if (!m) {
              report(mi.nameRange, typeText(type) + " has no member " + quoted(mi.name));
              continue;
            }
            const auto index = static_cast<std::size_t>(m - type->members.data());
            if (seen[index]) {
              report(mi.nameRange, "member " + quoted(mi.name) + " is initialised twice");
              continue;
            }
            seen[index] = true;
            if (mi.value) v.elements[index] = evalInitializer(*mi.value, m->type);
          }
          return v;
        }
        if (type->kind == TypeKind::FunctionBlock) {
          const Pou* fb = type->pou;
          v.elements.resize(fb->vars.size());
          std::vector<bool> seen(fb->vars.size());
          for (auto& mi : init.members) {
            std::size_t index = 0;
            while (index < fb->vars.size() && !sameName(fb->vars[index]->name, mi.name)) ++index;
            if (index == fb->vars.size()) {
              report(mi.nameRange, "function block " + quoted(fb->name) + " has no variable " + quoted(mi.name));
              continue;
            }
            VarDecl& var = *fb->vars[index];
            if (var.section == VarSection::InOut || var.section == VarSection::External || var.section == VarSection::Temp) {
              report(mi.nameRange, "the " + std::string(sectionKeyword(var.section)) + " " + quoted(mi.name) +
                                       " cannot be given an initial value here");
              continue;
            }
            if (seen[index]) {
              report(mi.nameRange, "member " + quoted(mi.name) + " is initialised twice");
              continue;
            }
            seen[index] = true;
            ensureVar(var);
            if (mi.value) v.elements[index] = evalInitializer(*mi.value, var.type);
          }
          return v;
        }
        report(init.range, "a structure initial value (...) cannot initialise type " + typeText(type));
        return {};
      }
    }
    return {};
  }

  // ------------------------------------------------------------- expressions
  const VarDecl* lookupVariable(std::string_view name) {
    const std::string key = canonicalName(name);
    if (pou_) {
      auto& vars = vars_[pou_];
      if (auto it = vars.find(key); it != vars.end()) return it->second;
    }
    if (auto it = globals_.find(key); it != globals_.end()) return it->second;
    return nullptr;
  }

  const Type* finish(Expr& e, const Type* t) {
    e.type = t;
    return t;
  }

  const Type* checkExpr(Expr& e, const Type* expected) {
    switch (e.kind) {
      case ExprKind::Literal: return checkLiteral(static_cast<LiteralExpr&>(e));
      case ExprKind::Name: return checkName(static_cast<NameExpr&>(e), expected);
      case ExprKind::Member: return checkMember(static_cast<MemberExpr&>(e));
      case ExprKind::Index: return checkIndex(static_cast<IndexExpr&>(e));
      case ExprKind::Unary: return checkUnary(static_cast<UnaryExpr&>(e), expected);
      case ExprKind::Binary: return checkBinary(static_cast<BinaryExpr&>(e), expected);
      case ExprKind::Call: {
        auto& call = static_cast<CallExpr&>(e);
        const Type* outer = expectedResult_;
        expectedResult_ = expected;
        const Type* t = checkCall(call);
        expectedResult_ = outer;
        if (t->kind == TypeKind::Void) {
          report(e.range, "this call has no value");
          return finish(e, error());
        }
        return t;
      }
      case ExprKind::Error: return finish(e, error());
    }
    return finish(e, error());
  }

  const Type* literalType(const Value& v) const {
    switch (v.kind) {
      case Value::Kind::Bool: return elementary(TypeKind::Bool);
      case Value::Kind::Integer: return elementary(TypeKind::IntLiteral);
      case Value::Kind::Real: return elementary(TypeKind::RealLiteral);
      case Value::Kind::String: return elementary(TypeKind::String);
      case Value::Kind::WString: return elementary(TypeKind::WString);
      case Value::Kind::Time: return elementary(TypeKind::Time);
      case Value::Kind::Date: return elementary(TypeKind::Date);
      case Value::Kind::TimeOfDay: return elementary(TypeKind::TimeOfDay);
      case Value::Kind::DateAndTime: return elementary(TypeKind::DateAndTime);
      default: return error();
    }
  }

  const Type* checkLiteral(LiteralExpr& e) {
    if (e.prefix.empty()) {
      e.constant = e.value;
      return finish(e, literalType(e.value));
    }
    if (!e.enumerator.empty()) {
      auto it = typeDecls_.find(canonicalName(e.prefix));
      if (it == typeDecls_.end()) {
        report(e.prefixRange, "unknown type " + quoted(e.prefix));
        return finish(e, error());
      }
      const Type* t = resolveTypeDecl(*it->second, e.prefixRange);
      if (t->isError()) return finish(e, error());
      if (t->kind != TypeKind::Enum) {
        report(e.prefixRange, quoted(e.prefix) + " is not an enumeration");
        return finish(e, error());
      }
      const Enumerator* en = t->findEnumerator(e.enumerator);
      if (!en) {
        report(e.range, "enumeration " + quoted(e.prefix) + " has no value " + quoted(e.enumerator));
        return finish(e, error());
      }
      e.constant = Value::integral(en->value);
      return finish(e, t);
    }
    const std::string prefix = canonicalName(e.prefix);
    const Type* t = prefix == "STRING" ? elementary(TypeKind::String)
                    : prefix == "WSTRING" ? elementary(TypeKind::WString)
                                          : m_.types.findElementary(prefix);
    if (!t) {
      if (auto it = typeDecls_.find(prefix); it != typeDecls_.end()) {
        t = resolveTypeDecl(*it->second, e.prefixRange);
        if (t->isError()) return finish(e, error());
      }
    }
    if (!t) {
      report(e.prefixRange, "unknown type " + quoted(e.prefix));
      return finish(e, error());
    }
    const Type* from = literalType(e.value);
    if (!isImplicitlyConvertible(from, t) && !(from->kind == TypeKind::IntLiteral && t->kind == TypeKind::Enum)) {
      report(e.range, "invalid " + typeText(t) + " literal");
      return finish(e, error());
    }
    Value v = e.value;
    std::string err;
    if (!convertConstant(v, from, t, err)) {
      report(e.range, err);
      return finish(e, error());
    }
    e.value = v;
    e.constant = v;
    return finish(e, t);
  }

  const Type* checkName(NameExpr& e, const Type* expected) {
    if (const VarDecl* v = lookupVariable(e.name)) {
      ensureVar(const_cast<VarDecl&>(*v));
      e.variable = v;
      if (v->constant && !v->type->isError()) {
        const Value& init = v->initial;
        if (!init.isNone()) e.constant = init;
        else if (v->type->isElementary() || v->type->isInteger()) e.constant = defaultValue(v->type);
      } else if (constantOnly_ && !v->type->isError()) {
        report(e.range, quoted(e.name) + " is not a constant");
        return finish(e, error());
      }
      return finish(e, v->type);
    }
    if (const Type* t = lookupEnumerator(e, expected)) return finish(e, t);
    if (e.type) return e.type;  // an ambiguity was reported
    const std::string key = canonicalName(e.name);
    if (pous_.count(key) || builtins_.find(e.name)) {
      report(e.range, quoted(e.name) + " is not a variable; call it with (...)");
    } else if (typeDecls_.count(key) || m_.types.findElementary(e.name)) {
      report(e.range, quoted(e.name) + " is a type, not a value");
    } else {
      report(e.range, "undeclared identifier " + quoted(e.name));
    }
    return finish(e, error());
  }

  Value defaultValue(const Type* t) const {
    const Type* a = t->arithmetic();
    if (!t->initial.isNone()) return t->initial;
    switch (a->kind) {
      case TypeKind::Bool: return Value::boolean(false);
      case TypeKind::Real: case TypeKind::LReal: return Value::floating(0);
      case TypeKind::Time: return Value::ofKind(Value::Kind::Time, 0);
      case TypeKind::Date: return Value::ofKind(Value::Kind::Date, 0);
      case TypeKind::TimeOfDay: return Value::ofKind(Value::Kind::TimeOfDay, 0);
      case TypeKind::DateAndTime: return Value::ofKind(Value::Kind::DateAndTime, 0);
      case TypeKind::String: { Value v; v.kind = Value::Kind::String; return v; }
      case TypeKind::WString: { Value v; v.kind = Value::Kind::WString; return v; }
      default: return Value::integral(0);
    }
  }

  const Type* lookupEnumerator(NameExpr& e, const Type* expected) {
    if (expected && expected->kind == TypeKind::Enum) {
      if (const Enumerator* en = expected->findEnumerator(e.name)) {
        e.enumerator = en;
        e.constant = Value::integral(en->value);
        return expected;
      }
    }
    auto it = enumerators_.find(canonicalName(e.name));
    if (it == enumerators_.end()) return nullptr;
    if (it->second.size() > 1) {
      report(e.range, "enumerator " + quoted(e.name) + " is ambiguous; write Type#" + e.name);
      e.type = error();
      return nullptr;
    }
    const Type* t = it->second.front();
    const Enumerator* en = t->findEnumerator(e.name);
    e.enumerator = en;
    e.constant = Value::integral(en->value);
    return t;
  }

  const Type* checkMember(MemberExpr& e) {
    const Type* base = checkExpr(*e.base, nullptr);
    if (base->isError()) return finish(e, error());
    if (base->kind == TypeKind::Struct) {
      const StructMember* m = base->findMember(e.member);
      if (!m) {
        report(e.memberRange, typeText(base) + " has no member " + quoted(e.member));
        return finish(e, error());
      }
      e.structMember = m;
      e.memberIndex = static_cast<std::size_t>(m - base->members.data());
      if (e.base->constant && e.base->constant->kind == Value::Kind::Struct &&
          !e.base->constant->elements[e.memberIndex].isNone()) {
        e.constant = e.base->constant->elements[e.memberIndex];
      }
      return finish(e, m->type);
    }
    if (base->kind == TypeKind::FunctionBlock) {
      const Pou* fb = base->pou;
      auto& vars = vars_[fb];
      auto it = vars.find(canonicalName(e.member));
      if (it == vars.end()) {
        report(e.memberRange, "function block " + quoted(fb->name) + " has no input or output " + quoted(e.member));
        return finish(e, error());
      }
      VarDecl* v = it->second;
      if (v->section != VarSection::Input && v->section != VarSection::Output) {
        report(e.memberRange, quoted(e.member) + " is internal to function block " + quoted(fb->name));
        return finish(e, error());
      }
      ensureVar(*v);
      e.instanceMember = v;
      if (constantOnly_) {
        report(e.range, "an instance member is not a constant");
        return finish(e, error());
      }
      return finish(e, v->type);
    }
    report(e.memberRange, "type " + typeText(base) + " has no members");
    return finish(e, error());
  }

  const Type* checkIndex(IndexExpr& e) {
    const Type* base = checkExpr(*e.base, nullptr);
    bool bad = base->isError();
    if (!bad && base->kind != TypeKind::Array) {
      report(e.base->range, "type " + typeText(base) + " is not an array");
      bad = true;
    }
    if (!bad && e.indices.size() != base->dimensions.size()) {
      report(e.range, typeText(base) + " takes " + std::to_string(base->dimensions.size()) + " index" +
                          (base->dimensions.size() == 1 ? "" : "es") + ", " + std::to_string(e.indices.size()) + " given");
      bad = true;
    }
    for (std::size_t i = 0; i < e.indices.size(); ++i) {
      Expr& ix = *e.indices[i];
      const Type* t = checkExpr(ix, nullptr);
      if (t->isError()) {
        bad = true;
        continue;
      }
      if (!t->isInteger()) {
        report(ix.range, "array index must be an integer, not " + typeText(t));
        bad = true;
        continue;
      }
      if (t->isLiteral()) coerce(ix, elementary(TypeKind::DInt));
      if (!bad && ix.constant) {
        const ArrayDimension& d = base->dimensions[i];
        if (ix.constant->integer < d.lower || ix.constant->integer > d.upper) {
          report(ix.range, "index " + valueText(*ix.constant) + " is out of bounds " + std::to_string(d.lower) + ".." +
                               std::to_string(d.upper));
          bad = true;
        }
      }
    }
    if (bad) return finish(e, error());
    if (e.base->constant && e.base->constant->kind == Value::Kind::Array) {
      // Constant arrays fold only where their elements are; other reads happen at run time.
    }
    if (constantOnly_) {
      report(e.range, "an array element is not a constant");
      return finish(e, error());
    }
    return finish(e, base->element);
  }

  struct Resolution {
    const BuiltinFunction* function = nullptr;
    const Type* result = nullptr;
    std::vector<const Type*> paramTypes;
  };

  /// Constant arguments fold for the operators of two operands; the rest,
  /// and extensible calls with more inputs, are computed at run time.
  static bool foldable(const BuiltinFunction& f, const std::vector<Expr*>& args) {
    return f.op < BuiltinOp::Min && args.size() <= 2 &&
           std::all_of(args.begin(), args.end(), [](Expr* a) { return a->constant.has_value(); });
  }

  Resolution resolveOverload(const std::vector<const BuiltinFunction*>& overloads, const std::vector<Expr*>& args) {
    for (const BuiltinFunction* f : overloads) {
      if (f->inputs.empty() && !args.empty()) continue;
      if (args.size() != f->inputs.size() && !(f->extensible && args.size() > f->inputs.size())) continue;
      std::unordered_map<int, const Type*> vars;
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) {
        const BuiltinParam& p = f->inputs[std::min(i, f->inputs.size() - 1)];
        const Type* at = args[i]->type->arithmetic();
        if (p.typeClass == TypeClass::Concrete) {
          ok = isImplicitlyConvertible(at, elementary(p.concrete));
          continue;
        }
        if (!inClass(at, p.typeClass)) {
          ok = false;
          continue;
        }
        const Type*& common = vars[p.typeVar];
        if (!common || common == at) common = at;
        else if (isImplicitlyConvertible(at, common)) {}
        else if (isImplicitlyConvertible(common, at)) common = at;
        else ok = false;
      }
      if (!ok) continue;
      const bool allConstant = foldable(*f, args);
      auto bound = [&](const BuiltinParam& p) -> const Type* {
        if (p.typeClass == TypeClass::Concrete) return elementary(p.concrete);
        auto it = vars.find(p.typeVar);
        if (it == vars.end()) return nullptr;
        const Type* t = it->second;
        if (p.typeClass == TypeClass::AnyReal && t->kind == TypeKind::IntLiteral) t = elementary(TypeKind::RealLiteral);
        if (!allConstant && t->isLiteral() && p.typeVar == f->result.typeVar && f->result.typeClass != TypeClass::Concrete &&
            expectedResult_ && isImplicitlyConvertible(t, expectedResult_) && inClass(expectedResult_, p.typeClass) &&
            expectedResult_->isElementary() && !expectedResult_->isString()) {
          t = expectedResult_->arithmetic();
        } else if (!allConstant && t->isLiteral()) {
          t = t->kind == TypeKind::IntLiteral ? elementary(p.typeClass == TypeClass::AnyBit ? TypeKind::DWord : TypeKind::DInt)
                                              : elementary(TypeKind::LReal);
        }
        return t;
      };
      Resolution r;
      r.function = f;
      r.result = bound(f->result);
      if (!r.result) continue;
      for (std::size_t i = 0; i < args.size(); ++i) r.paramTypes.push_back(bound(f->inputs[std::min(i, f->inputs.size() - 1)]));
      return r;
    }
    return {};
  }

  /// Converts the arguments and folds; answers the result type.
  const Type* applyResolution(Expr& e, const Resolution& r, const std::vector<Expr*>& args) {
    bool ok = true;
    for (std::size_t i = 0; i < args.size(); ++i) ok = coerce(*args[i], r.paramTypes[i]) && ok;
    if (!ok) return finish(e, error());
    if (foldable(*r.function, args)) {
      std::vector<const Value*> values;
      for (Expr* a : args) values.push_back(&*a->constant);
      FoldResult folded = fold(*r.function, values, r.paramTypes, r.result);
      if (!folded.error.empty()) {
        report(args.back()->range, folded.error);
        return finish(e, error());
      }
      if (folded.wrapped) d_.warning(e.range, "constant expression overflows " + typeText(r.result) + "; the result wraps");
      e.constant = folded.value;
    } else if (r.function->op == BuiltinOp::Div || r.function->op == BuiltinOp::Mod) {
      const Expr* divisor = args.size() > 1 ? args[1] : nullptr;
      if (divisor && divisor->constant && divisor->type->isInteger() && divisor->constant->integer == 0) {
        report(divisor->range, r.function->op == BuiltinOp::Div ? "division by zero" : "MOD by zero");
        return finish(e, error());
      }
    }
    return finish(e, r.result);
  }

  const Type* checkUnary(UnaryExpr& e, const Type* expected) {
    const Type* t = checkExpr(*e.operand, expected);
    if (t->isError()) return finish(e, error());
    if (e.op == UnaryOp::Plus) {
      if (!t->isNumeric() && t->arithmetic()->kind != TypeKind::Time) {
        report(e.range, "operator '+' cannot be applied to " + typeText(t));
        return finish(e, error());
      }
      e.constant = e.operand->constant;
      return finish(e, t->arithmetic());
    }
    std::vector<Expr*> args{e.operand.get()};
    const Resolution r = resolveOverload(builtins_.unary(e.op), args);
    if (!r.function) {
      report(e.range, std::string("operator '") + (e.op == UnaryOp::Not ? "NOT" : "-") + "' cannot be applied to " + typeText(t));
      return finish(e, error());
    }
    e.builtin = r.function;
    return applyResolution(e, r, args);
  }

  const Type* checkBinary(BinaryExpr& e, const Type* expected) {
    const bool comparison = e.op >= BinaryOp::Lt && e.op <= BinaryOp::Ne;
    const Type* hint = comparison ? nullptr : expected;
    const Type* lt = checkExpr(*e.lhs, hint);
    const Type* rt = checkExpr(*e.rhs, comparison ? lt : hint);
    if (lt->isError() || rt->isError()) return finish(e, error());
    std::vector<Expr*> args{e.lhs.get(), e.rhs.get()};
    const Resolution r = resolveOverload(builtins_.binary(e.op), args);
    if (!r.function) {
      report(e.range, "operator '" + std::string(operatorSpelling(e.op)) + "' cannot be applied to " + typeText(lt) +
                          " and " + typeText(rt));
      return finish(e, error());
    }
    e.builtin = r.function;
    e.operandType = r.paramTypes[0];
    return applyResolution(e, r, args);
  }

  /// Checks that `e` (already typed) may be used where `target` is expected;
  /// binds untyped literals to `target`.
  bool coerce(Expr& e, const Type* target) {
    if (!target || e.type->isError() || target->isError()) return true;
    if (!isImplicitlyConvertible(e.type, target)) {
      if (e.type->kind == TypeKind::FunctionBlock || target->kind == TypeKind::FunctionBlock) {
        report(e.range, "cannot convert " + typeText(e.type) + " to " + typeText(target));
      } else {
        report(e.range, "cannot convert " + typeText(e.type) + " to " + typeText(target) + " implicitly");
      }
      e.type = error();
      return false;
    }
    if (e.constant) {
      std::string err;
      if (!convertConstant(*e.constant, e.type, target, err)) {
        report(e.range, err);
        e.type = error();
        return false;
      }
    }
    if (e.type->isLiteral()) e.type = target;
    return true;
  }

  // ------------------------------------------------------------- calls
  const Type* checkCall(CallExpr& e) {
    if (constantOnly_) {
      report(e.range, "a call is not a constant expression");
      return finish(e, error());
    }
    Expr& callee = *e.callee;
    if (auto* name = callee.as<NameExpr>()) {
      if (const VarDecl* v = lookupVariable(name->name)) {
        ensureVar(const_cast<VarDecl&>(*v));
        name->variable = v;
        name->type = v->type;
        return callInstance(e, v->type, callee);
      }
      if (pou_) {
        const Pou* owner = pou_;
        if (const Action* a = owner->findAction(name->name)) {
          name->action = a;
          name->type = elementary(TypeKind::Void);
          return callAction(e, a);
        }
      }
      const std::string key = canonicalName(name->name);
      if (auto it = pous_.find(key); it != pous_.end()) {
        const Pou* p = it->second;
        name->pou = p;
        name->type = elementary(TypeKind::Void);
        if (p->kind == PouKind::Function) {
          if (p == pou_) {
            report(callee.range, "function " + quoted(p->name) + " calls itself; recursion is not allowed");
            checkArgsOnly(e);
            return finish(e, error());
          }
          e.callKind = CallKind::Function;
          e.pou = p;
          bindPouArguments(e, *p);
          return finish(e, p->returnType ? p->returnType : error());
        }
        report(callee.range, p->kind == PouKind::Program
                                 ? "program " + quoted(p->name) + " cannot be called; run it from a TASK"
                                 : quoted(p->name) + " is a function block type; call an instance of it");
        checkArgsOnly(e);
        return finish(e, error());
      }
      if (const auto* overloads = builtins_.find(name->name)) return callBuiltin(e, *overloads, *name);
      if (std::string why = missingConversion(name->name); !why.empty()) {
        report(callee.range, std::move(why));
        checkArgsOnly(e);
        return finish(e, error());
      }
      report(callee.range, "undeclared function " + quoted(name->name));
      checkArgsOnly(e);
      return finish(e, error());
    }
    if (auto* member = callee.as<MemberExpr>()) {
      const Type* base = checkExpr(*member->base, nullptr);
      if (base->isError()) {
        checkArgsOnly(e);
        return finish(e, error());
      }
      if (base->kind == TypeKind::FunctionBlock) {
        if (const Action* a = base->pou->findAction(member->member)) {
          member->action = a;
          member->type = elementary(TypeKind::Void);
          return callAction(e, a);
        }
      }
      const Type* t = checkMember(*member);
      return callInstance(e, t, callee);
    }
    return callInstance(e, checkExpr(callee, nullptr), callee);
  }

  /// For a name X_TO_Y between elementary types that has no built-in (BOOL_TO_TIME,
  /// DATE_TO_DT ...): why, as the diagnostic says it; empty for any other name.
  std::string missingConversion(std::string_view written) const {
    const std::string n = canonicalName(written);
    for (std::size_t at = n.find("_TO_"); at != std::string::npos; at = n.find("_TO_", at + 1)) {
      const std::string from = n.substr(0, at), to = n.substr(at + 4);
      const Type* a = m_.types.findElementary(from);
      const Type* b = m_.types.findElementary(to);
      if (!a || !b) continue;
      std::string why = "there is no conversion " + quoted(written) + " from " + from + " to " + to;
      if (a->kind == b->kind) return why + "; the value is already " + from;
      if (b->kind == TypeKind::DateAndTime && (a->kind == TypeKind::Date || a->kind == TypeKind::TimeOfDay))
        return why + "; CONCAT_DATE_TOD joins a DATE and a TOD";
      return why;
    }
    return {};
  }

  void checkArgsOnly(CallExpr& e) {
    for (CallArg& a : e.args) {
      if (a.value) checkExpr(*a.value, nullptr);
    }
  }

  const Type* callAction(CallExpr& e, const Action* a) {
    e.callKind = CallKind::Action;
    e.action = a;
    if (!e.args.empty()) report(e.args.front().value ? e.args.front().value->range : e.args.front().nameRange, "an action takes no arguments");
    return finish(e, elementary(TypeKind::Void));
  }

  const Type* callInstance(CallExpr& e, const Type* t, Expr& callee) {
    if (t->isError()) {
      checkArgsOnly(e);
      return finish(e, error());
    }
    if (t->kind != TypeKind::FunctionBlock) {
      report(callee.range, quoted(std::string(text(callee))) + " is not a function block instance; it has type " + typeText(t));
      checkArgsOnly(e);
      return finish(e, error());
    }
    e.callKind = CallKind::FunctionBlock;
    e.pou = t->pou;
    bindPouArguments(e, *t->pou);
    return finish(e, elementary(TypeKind::Void));
  }

  static std::string_view text(const Expr& e) {
    if (auto* n = e.as<NameExpr>()) return n->name;
    if (auto* m = e.as<MemberExpr>()) return m->member;
    return "expression";
  }

  void bindPouArguments(CallExpr& e, const Pou& p) {
    std::vector<VarDecl*> positional;
    for (const auto& v : p.vars) {
      if (v->section == VarSection::Input || v->section == VarSection::InOut) positional.push_back(v.get());
    }
    std::unordered_set<const VarDecl*> bound;
    bool sawFormal = false;
    std::size_t nextPositional = 0;
    auto& vars = vars_[&p];
    for (CallArg& a : e.args) {
      VarDecl* param = nullptr;
      if (a.name.empty()) {
        if (sawFormal) {
          report(a.value->range, "positional arguments must come before formal ones");
          checkExpr(*a.value, nullptr);
          continue;
        }
        if (nextPositional >= positional.size()) {
          report(a.value->range, "too many arguments in call of " + quoted(p.name));
          checkExpr(*a.value, nullptr);
          continue;
        }
        param = positional[nextPositional++];
      } else {
        sawFormal = true;
        auto it = vars.find(canonicalName(a.name));
        if (it == vars.end() || !isParameter(it->second->section)) {
          report(a.nameRange, quoted(p.name) + " has no parameter " + quoted(a.name));
          if (a.value) checkExpr(*a.value, nullptr);
          continue;
        }
        param = it->second;
      }
      if (!bound.insert(param).second) {
        report(a.name.empty() ? a.value->range : a.nameRange, "parameter " + quoted(param->name) + " is given twice");
        if (a.value) checkExpr(*a.value, nullptr);
        continue;
      }
      ensureVar(*param);
      a.parameter = param;
      bindArgument(a, *param);
    }
    for (const auto& v : p.vars) {
      if (v->section == VarSection::InOut && !bound.count(v.get())) {
        report(e.range, "missing argument for VAR_IN_OUT " + quoted(v->name) + " of " + quoted(p.name));
      }
    }
    if (p.kind == PouKind::Function && !sawFormal && nextPositional > 0 && nextPositional < positional.size()) {
      report(e.range, "too few arguments in call of " + quoted(p.name) + " (" + std::to_string(positional.size()) +
                          " expected)");
    }
  }

  void bindArgument(CallArg& a, const VarDecl& param) {
    const SourceRange where = a.name.empty() ? a.value->range : a.nameRange;
    if (a.output) {
      if (param.section != VarSection::Output) {
        report(where, quoted(param.name) + " is not an output; pass it with ':='");
        if (a.value) checkExpr(*a.value, nullptr);
        return;
      }
      if (!a.value) return;
      const Type* t = checkExpr(*a.value, nullptr);
      if (t->isError() || !checkAssignable(*a.value)) return;
      const Type* from = a.negated ? elementary(TypeKind::Bool) : param.type;
      if (a.negated && !param.type->isBool()) report(where, "only a BOOL output can be negated");
      else if (!isImplicitlyConvertible(from, t)) {
        report(a.value->range, "cannot convert " + typeText(from) + " to " + typeText(t) + " implicitly");
      }
      return;
    }
    if (param.section == VarSection::Output) {
      report(where, quoted(param.name) + " is an output; bind it with '=>'");
      checkExpr(*a.value, nullptr);
      return;
    }
    if (param.section == VarSection::InOut) {
      const Type* t = checkExpr(*a.value, param.type);
      if (t->isError() || !checkAssignable(*a.value)) return;
      if (!sameType(t, param.type) && !param.type->isError()) {
        report(a.value->range, "VAR_IN_OUT " + quoted(param.name) + " needs a variable of type " + typeText(param.type) +
                                   ", not " + typeText(t));
      }
      return;
    }
    checkExpr(*a.value, param.type);
    coerce(*a.value, param.type);
  }

  const Type* callBuiltin(CallExpr& e, const std::vector<const BuiltinFunction*>& overloads, NameExpr& name) {
    name.builtin = overloads.front();
    name.type = elementary(TypeKind::Void);
    std::vector<Expr*> args;
    bool bad = false;
    const BuiltinFunction& shape = *overloads.front();
    std::vector<Expr*> slots;
    for (CallArg& a : e.args) {
      if (a.output || !a.value) {
        report(a.nameRange, "built-in function " + quoted(shape.name) + " has no outputs");
        bad = true;
        continue;
      }
      std::size_t position = slots.size();
      if (!a.name.empty()) {
        position = SIZE_MAX;
        for (std::size_t i = 0; i < shape.inputs.size(); ++i) {
          if (sameName(shape.inputs[i].name, a.name)) position = i;
        }
        if (position == SIZE_MAX && shape.extensible && a.name.size() > 2 && sameName(a.name.substr(0, 2), "IN")) {
          const std::string digits = a.name.substr(2);
          if (!digits.empty() && digits.size() < 4 && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
            // Numbered after the last declared input: ADD's IN3 follows IN2, MUX's IN2 follows IN1.
            const std::string& last = shape.inputs.back().name;
            const std::size_t lastNumber = last.size() > 2 ? std::stoul("0" + last.substr(2)) : 0;
            const auto n = static_cast<std::size_t>(std::stoul(digits));
            if (n > lastNumber) position = shape.inputs.size() - 1 + (n - lastNumber);
          }
        }
        if (position == SIZE_MAX) {
          report(a.nameRange, quoted(shape.name) + " has no parameter " + quoted(a.name));
          checkExpr(*a.value, nullptr);
          bad = true;
          continue;
        }
      }
      if (position >= slots.size()) slots.resize(position + 1, nullptr);
      if (slots[position]) {
        report(a.nameRange, "parameter " + quoted(a.name) + " is given twice");
        bad = true;
        continue;
      }
      a.position = position;
      slots[position] = a.value.get();
      if (checkExpr(*a.value, nullptr)->isError()) bad = true;
    }
    if (bad) return finish(e, error());
    for (Expr* s : slots) {
      if (!s) {
        report(e.range, "missing argument in call of " + quoted(shape.name));
        return finish(e, error());
      }
      args.push_back(s);
    }
    if (args.size() < shape.inputs.size() && std::all_of(overloads.begin(), overloads.end(), [&](const BuiltinFunction* f) {
          return args.size() < f->inputs.size();
        })) {
      report(e.range, quoted(shape.name) + " takes " + (shape.extensible ? "at least " : "") +
                          std::to_string(shape.inputs.size()) + (shape.inputs.size() == 1 ? " input" : " inputs") + ", not " +
                          std::to_string(args.size()));
      return finish(e, error());
    }
    const Resolution r = resolveOverload(overloads, args);
    if (!r.function) {
      std::string types;
      for (Expr* a : args) types += (types.empty() ? "" : ", ") + typeText(a->type);
      report(e.callee->range, "no form of " + quoted(shape.name) + " accepts (" + types + ")");
      return finish(e, error());
    }
    e.callKind = CallKind::Builtin;
    e.builtin = r.function;
    return applyResolution(e, r, args);
  }

  // ------------------------------------------------------------- statements
  bool checkAssignable(const Expr& e) {
    if (auto* n = e.as<NameExpr>()) {
      if (!n->variable) {
        if (!n->type->isError()) report(e.range, "cannot assign to " + quoted(n->name));
        return false;
      }
      if (n->variable->constant) {
        report(e.range, "cannot assign to constant " + quoted(n->name));
        return false;
      }
      return true;
    }
    if (auto* m = e.as<MemberExpr>()) {
      if (m->instanceMember && m->instanceMember->section == VarSection::Output) {
        report(m->memberRange, "cannot assign to output " + quoted(m->member) + " of a function block instance");
        return false;
      }
      return checkAssignable(*m->base);
    }
    if (auto* ix = e.as<IndexExpr>()) return checkAssignable(*ix->base);
    report(e.range, "expression is not assignable");
    return false;
  }

  void checkBody(StmtList& body) {
    for (auto& s : body) checkStmt(*s);
  }

  void checkCondition(Expr& cond, const char* what) {
    const Type* t = checkExpr(cond, elementary(TypeKind::Bool));
    if (t->isError()) return;
    if (!t->isBool()) {
      report(cond.range, std::string(what) + " must be BOOL, not " + typeText(t));
      return;
    }
  }

  void checkStmt(Stmt& s) {
    switch (s.kind) {
      case StmtKind::Assign: {
        auto& a = static_cast<AssignStmt&>(s);
        const Type* t = checkExpr(*a.target, nullptr);
        if (t->isError()) {
          checkExpr(*a.value, nullptr);
          return;
        }
        const bool assignable = checkAssignable(*a.target);
        checkExpr(*a.value, t);
        if (!assignable) return;
        if (t->kind == TypeKind::FunctionBlock) {
          report(a.target->range, "function block instances cannot be assigned");
          return;
        }
        coerce(*a.value, t);
        return;
      }
      case StmtKind::Call: {
        auto& c = static_cast<CallStmt&>(s);
        checkCall(static_cast<CallExpr&>(*c.call));
        return;
      }
      case StmtKind::If: {
        auto& i = static_cast<IfStmt&>(s);
        for (auto& b : i.branches) {
          if (b.condition) checkCondition(*b.condition, "condition");
          checkBody(b.body);
        }
        checkBody(i.elseBody);
        return;
      }
      case StmtKind::Case: checkCase(static_cast<CaseStmt&>(s)); return;
      case StmtKind::For: checkFor(static_cast<ForStmt&>(s)); return;
      case StmtKind::While: {
        auto& w = static_cast<WhileStmt&>(s);
        checkCondition(*w.condition, "condition");
        ++loops_;
        checkBody(w.body);
        --loops_;
        return;
      }
      case StmtKind::Repeat: {
        auto& r = static_cast<RepeatStmt&>(s);
        ++loops_;
        checkBody(r.body);
        --loops_;
        if (r.condition) checkCondition(*r.condition, "condition");
        return;
      }
      case StmtKind::Exit:
      case StmtKind::Continue:
        if (loops_ == 0) report(s.range, std::string(s.kind == StmtKind::Exit ? "EXIT" : "CONTINUE") + " outside a loop");
        return;
      case StmtKind::Return:
      case StmtKind::Empty:
        return;
    }
  }

  void checkCase(CaseStmt& c) {
    const Type* sel = checkExpr(*c.selector, nullptr);
    bool usable = !sel->isError();
    if (usable && !sel->isInteger() && sel->kind != TypeKind::Enum) {
      report(c.selector->range, "CASE selector must be an integer or an enumeration, not " + typeText(sel));
      usable = false;
    }
    if (usable && sel->isLiteral()) {
      coerce(*c.selector, elementary(TypeKind::DInt));
      sel = c.selector->type;
    }
    struct Interval {
      Int128 low, high;
      SourceRange range;
    };
    std::vector<Interval> seen;
    for (auto& clause : c.clauses) {
      for (auto& label : clause.labels) {
        bool ok = usable;
        auto value = [&](Expr& e) -> std::optional<Int128> {
          FlagGuard constant(constantOnly_, true);
          const Type* t = checkExpr(e, usable ? sel : nullptr);
          if (t->isError() || !usable) return std::nullopt;
          if (!coerce(e, sel)) return std::nullopt;
          if (!e.constant) {
            report(e.range, "CASE label must be a constant");
            return std::nullopt;
          }
          return e.constant->integer;
        };
        const auto lo = label.low ? value(*label.low) : std::nullopt;
        const auto hi = label.high ? value(*label.high) : lo;
        if (!lo || !hi) ok = false;
        if (ok && *lo > *hi) {
          report(label.low->range, "CASE range lower bound is greater than its upper bound");
          ok = false;
        }
        if (!ok) continue;
        label.lowValue = *lo;
        label.highValue = *hi;
        seen.push_back({*lo, *hi, label.low->range});
      }
      checkBody(clause.body);
    }
    checkBody(c.elseBody);
    std::vector<std::size_t> order(seen.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return seen[a].low != seen[b].low ? seen[a].low < seen[b].low : a < b;
    });
    std::vector<bool> duplicate(seen.size());
    Int128 reach = 0;
    std::size_t reachIndex = SIZE_MAX;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Interval& iv = seen[order[k]];
      if (reachIndex != SIZE_MAX && iv.low <= reach) duplicate[order[k] > reachIndex ? order[k] : reachIndex] = true;
      if (reachIndex == SIZE_MAX || iv.high > reach) {
        reach = iv.high;
        reachIndex = order[k];
      }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (duplicate[i]) report(seen[i].range, "duplicate CASE label");
    }
  }

  void checkFor(ForStmt& f) {
    if (!f.variable || !f.from || !f.to) {  // the parser reported the header
      ++loops_;
      checkBody(f.body);
      --loops_;
      return;
    }
    const Type* t = checkExpr(*f.variable, nullptr);
    bool ok = !t->isError();
    if (ok && !t->isInteger()) {
      report(f.variable->range, "FOR control variable must be an integer, not " + typeText(t));
      ok = false;
    }
    if (ok) ok = checkAssignable(*f.variable);
    for (Expr* e : {f.from.get(), f.to.get(), f.by.get()}) {
      if (!e) continue;
      checkExpr(*e, ok ? t : nullptr);
      if (ok) coerce(*e, t);
    }
    if (ok && f.by && f.by->constant && f.by->constant->integer == 0 && !f.by->type->isError()) {
      report(f.by->range, "FOR step must not be zero");
    }
    ++loops_;
    checkBody(f.body);
    --loops_;
  }

  // ------------------------------------------------------------- configurations
  void checkConfiguration(Configuration& c) {
    for (auto& r : c.resources) {
      std::unordered_map<std::string, const TaskDecl*> tasks;
      for (auto& t : r->tasks) {
        if (!tasks.emplace(canonicalName(t->name), t.get()).second) report(t->range, "redefinition of task " + quoted(t->name));
        for (auto& p : t->properties) {
          const std::string key = canonicalName(p.name);
          if (key == "INTERVAL" || key == "WATCHDOG") {
            FlagGuard constant(constantOnly_, true);
            const Type* ty = checkExpr(*p.value, elementary(TypeKind::Time));
            if (ty->isError()) continue;
            if (ty->kind != TypeKind::Time || !p.value->constant) {
              report(p.value->range, key + " must be a constant TIME");
            } else if (p.value->constant->integer <= 0) {
              report(p.value->range, key + " must be positive");
            } else {
              (key == "INTERVAL" ? t->intervalMicros : t->watchdogMicros) = p.value->constant->asInt();
            }
          } else if (key == "PRIORITY") {
            if (const auto n = constantInteger(*p.value, "PRIORITY")) {
              if (*n < 0 || *n > 1000) report(p.value->range, "PRIORITY must be between 0 and 1000");
              else t->priority = static_cast<std::int64_t>(*n);
            }
          } else if (key == "SINGLE") {
            const Type* ty = checkExpr(*p.value, nullptr);
            auto* n = p.value->as<NameExpr>();
            if (!ty->isError() && (!n || !n->variable || !ty->isBool())) {
              report(p.value->range, "SINGLE must name a BOOL variable");
            } else if (n) {
              t->single = n->variable;
            }
          } else {
            report(p.range, "unknown task property " + quoted(p.name) + "; expected INTERVAL, PRIORITY, SINGLE or WATCHDOG");
          }
        }
      }
      std::unordered_set<std::string> instances;
      for (auto& inst : r->programs) {
        if (!instances.insert(canonicalName(inst->name)).second) report(inst->range, "redefinition of program instance " + quoted(inst->name));
        if (!inst->taskName.empty()) {
          auto it = tasks.find(canonicalName(inst->taskName));
          if (it == tasks.end()) report(inst->taskRange, "undeclared task " + quoted(inst->taskName));
          else inst->task = it->second;
        }
        auto pit = pous_.find(canonicalName(inst->programName));
        if (pit == pous_.end() || pit->second->kind != PouKind::Program) {
          report(inst->programRange, pit == pous_.end() ? "undeclared program " + quoted(inst->programName)
                                                        : quoted(inst->programName) + " is not a PROGRAM");
          continue;
        }
        inst->program = pit->second;
        for (CallArg& a : inst->args) {
          auto& vars = vars_[inst->program];
          auto vit = a.name.empty() ? vars.end() : vars.find(canonicalName(a.name));
          if (vit == vars.end() || !isParameter(vit->second->section)) {
            report(a.name.empty() ? a.value->range : a.nameRange,
                   a.name.empty() ? std::string("program instance arguments must be named")
                                  : quoted(inst->programName) + " has no parameter " + quoted(a.name));
            continue;
          }
          a.parameter = vit->second;
          bindArgument(a, *vit->second);
        }
      }
    }
  }

  Model& m_;
  Diagnostics& d_;
  /// The type the caller expects of the built-in call being resolved; an
  /// input given only as literals takes it, as `i := SEL(g, 1, 2)` means INT.
  const Type* expectedResult_ = nullptr;
  std::shared_ptr<const BuiltinRegistry> registry_;
  const BuiltinRegistry& builtins_;
  std::unordered_map<std::string, Pou*> pous_;
  std::unordered_map<std::string, TypeDecl*> typeDecls_;
  std::unordered_map<std::string, VarDecl*> globals_;
  std::unordered_map<const Pou*, std::unordered_map<std::string, VarDecl*>> vars_;
  std::unordered_map<const TypeDecl*, State> typeState_;
  std::unordered_map<const VarDecl*, State> varState_;
  std::unordered_map<std::string, std::vector<const Type*>> enumerators_;
  const Pou* pou_ = nullptr;
  bool constantOnly_ = false;
  int loops_ = 0;
  int resolving_ = 0;
};

}  // namespace

void check(Model& model, Diagnostics& diagnostics) { Checker(model, diagnostics).run(); }

}  // namespace kivo::stc::sema
