#include <kivo/stc/Type.h>

#include <array>
#include <cctype>
#include <utility>

namespace kivo::stc {

namespace {

struct ElementaryName {
  std::string_view name;
  TypeKind kind;
};

constexpr std::array kElementaryNames = {
    ElementaryName{"BOOL", TypeKind::Bool},       ElementaryName{"SINT", TypeKind::SInt},
    ElementaryName{"INT", TypeKind::Int},         ElementaryName{"DINT", TypeKind::DInt},
    ElementaryName{"LINT", TypeKind::LInt},       ElementaryName{"USINT", TypeKind::USInt},
    ElementaryName{"UINT", TypeKind::UInt},       ElementaryName{"UDINT", TypeKind::UDInt},
    ElementaryName{"ULINT", TypeKind::ULInt},     ElementaryName{"BYTE", TypeKind::Byte},
    ElementaryName{"WORD", TypeKind::Word},       ElementaryName{"DWORD", TypeKind::DWord},
    ElementaryName{"LWORD", TypeKind::LWord},     ElementaryName{"REAL", TypeKind::Real},
    ElementaryName{"LREAL", TypeKind::LReal},     ElementaryName{"TIME", TypeKind::Time},
    ElementaryName{"DATE", TypeKind::Date},       ElementaryName{"TIME_OF_DAY", TypeKind::TimeOfDay},
    ElementaryName{"DATE_AND_TIME", TypeKind::DateAndTime},
    ElementaryName{"STRING", TypeKind::String},   ElementaryName{"WSTRING", TypeKind::WString},
};

constexpr int kKindCount = static_cast<int>(TypeKind::Error) + 1;

std::string_view builtinName(TypeKind kind) {
  for (const auto& e : kElementaryNames) {
    if (e.kind == kind) return e.name;
  }
  switch (kind) {
    case TypeKind::Void: return "VOID";
    case TypeKind::IntLiteral: return "integer literal";
    case TypeKind::RealLiteral: return "real literal";
    default: return "<error>";
  }
}

int signedRank(TypeKind k) {
  switch (k) {
    case TypeKind::SInt: return 1;
    case TypeKind::Int: return 2;
    case TypeKind::DInt: return 3;
    case TypeKind::LInt: return 4;
    default: return 0;
  }
}

int unsignedRank(TypeKind k) {
  switch (k) {
    case TypeKind::USInt: return 1;
    case TypeKind::UInt: return 2;
    case TypeKind::UDInt: return 3;
    case TypeKind::ULInt: return 4;
    default: return 0;
  }
}

int bitRank(TypeKind k) {
  switch (k) {
    case TypeKind::Byte: return 1;
    case TypeKind::Word: return 2;
    case TypeKind::DWord: return 3;
    case TypeKind::LWord: return 4;
    default: return 0;
  }
}

bool sameArrayShape(const Type* a, const Type* b) {
  if (a->dimensions.size() != b->dimensions.size()) return false;
  for (std::size_t i = 0; i < a->dimensions.size(); ++i) {
    if (a->dimensions[i].lower != b->dimensions[i].lower || a->dimensions[i].upper != b->dimensions[i].upper) {
      return false;
    }
  }
  const Type* ea = a->element;
  const Type* eb = b->element;
  if (ea == eb) return true;
  if (ea->kind == TypeKind::Array && eb->kind == TypeKind::Array) return sameArrayShape(ea, eb);
  return ea->isString() && ea->kind == eb->kind && ea->length == eb->length;
}

}  // namespace

bool Type::isSignedInt() const { return signedRank(arithmetic()->kind) != 0; }
bool Type::isUnsignedInt() const { return unsignedRank(arithmetic()->kind) != 0; }
bool Type::isInteger() const { return isSignedInt() || isUnsignedInt() || kind == TypeKind::IntLiteral; }
bool Type::isReal() const {
  return kind == TypeKind::Real || kind == TypeKind::LReal || kind == TypeKind::RealLiteral;
}
bool Type::isNumeric() const { return isInteger() || isReal(); }
bool Type::isBitString() const { return kind == TypeKind::Bool || bitRank(kind) != 0; }
bool Type::isElementary() const { return static_cast<int>(kind) <= static_cast<int>(TypeKind::WString); }

unsigned Type::bits() const {
  const Type* t = arithmetic();
  if (t->kind == TypeKind::Bool) return 1;
  if (int r = signedRank(t->kind) + unsignedRank(t->kind) + bitRank(t->kind); r != 0) return 4u << r;
  switch (t->kind) {
    case TypeKind::Real: return 32;
    case TypeKind::LReal: case TypeKind::Time: case TypeKind::Date:
    case TypeKind::TimeOfDay: case TypeKind::DateAndTime: return 64;
    default: return 0;
  }
}

const StructMember* Type::findMember(std::string_view n) const {
  for (const StructMember& m : members) {
    if (sameName(m.name, n)) return &m;
  }
  return nullptr;
}

const Enumerator* Type::findEnumerator(std::string_view n) const {
  for (const Enumerator& e : enumerators) {
    if (sameName(e.name, n)) return &e;
  }
  return nullptr;
}

std::uint64_t Type::elementCount() const {
  if (kind != TypeKind::Array) return 0;
  std::uint64_t n = 1;
  for (const ArrayDimension& d : dimensions) n *= d.count();
  return n;
}

std::string Type::displayName() const {
  if (!name.empty()) return name;
  switch (kind) {
    case TypeKind::String:
    case TypeKind::WString:
      return std::string(builtinName(kind)) + "[" + std::to_string(length) + "]";
    case TypeKind::Array: {
      std::string s = "ARRAY[";
      for (std::size_t i = 0; i < dimensions.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(dimensions[i].lower) + ".." + std::to_string(dimensions[i].upper);
      }
      return s + "] OF " + (element ? element->displayName() : "?");
    }
    case TypeKind::Subrange:
      return (base ? base->displayName() : "?") + "(" + std::to_string(lower) + ".." + std::to_string(upper) + ")";
    case TypeKind::Enum: {
      std::string s = "(";
      for (std::size_t i = 0; i < enumerators.size(); ++i) s += (i ? ", " : "") + enumerators[i].name;
      return s + ")";
    }
    case TypeKind::Struct: return "STRUCT";
    default: return std::string(builtinName(kind));
  }
}

TypeTable::TypeTable() {
  for (int k = 0; k < kKindCount; ++k) {
    Type& t = elementary_.emplace_back();
    t.kind = static_cast<TypeKind>(k);
    if (t.isString()) t.length = kDefaultStringLength;
  }
}

const Type* TypeTable::elementary(TypeKind kind) const { return &elementary_[static_cast<std::size_t>(kind)]; }

const Type* TypeTable::findElementary(std::string_view n) const {
  const std::string c = canonicalName(n);
  if (c == "TOD") return elementary(TypeKind::TimeOfDay);
  if (c == "DT") return elementary(TypeKind::DateAndTime);
  for (const auto& e : kElementaryNames) {
    if (e.name == c) return elementary(e.kind);
  }
  return nullptr;
}

const Type* TypeTable::string(bool wide, std::int64_t length) {
  const TypeKind kind = wide ? TypeKind::WString : TypeKind::String;
  if (length == kDefaultStringLength) return elementary(kind);
  for (const auto& t : created_) {
    if (t->kind == kind && t->length == length && t->name.empty()) return t.get();
  }
  Type* t = create(kind);
  t->length = length;
  return t;
}

Type* TypeTable::create(TypeKind kind) {
  created_.push_back(std::make_unique<Type>());
  created_.back()->kind = kind;
  return created_.back().get();
}

bool isImplicitlyConvertible(const Type* from, const Type* to) {
  if (from == to || from->isError() || to->isError()) return true;
  if (to->kind == TypeKind::Subrange) to = to->base;  // checked when the value is stored
  from = from->arithmetic();
  if (from == to) return true;
  const TypeKind f = from->kind;
  const TypeKind t = to->kind;
  if (f == TypeKind::IntLiteral) return to->isInteger() || to->isReal() || to->isBitString();
  if (f == TypeKind::RealLiteral) return to->isReal();
  if (int fs = signedRank(f)) {
    if (int ts = signedRank(t)) return ts >= fs;
    if (t == TypeKind::Real) return fs <= 2;
    if (t == TypeKind::LReal) return fs <= 3;
    return false;
  }
  if (int fu = unsignedRank(f)) {
    if (int tu = unsignedRank(t)) return tu >= fu;
    if (int ts = signedRank(t)) return ts > fu;
    if (t == TypeKind::Real) return fu <= 2;
    if (t == TypeKind::LReal) return fu <= 3;
    return false;
  }
  if (int fb = bitRank(f)) return bitRank(t) >= fb;
  if (f == TypeKind::Real) return t == TypeKind::LReal;
  if (from->isString()) return f == t;
  if (f == TypeKind::Array && t == TypeKind::Array) return sameArrayShape(from, to);
  return false;
}

std::string canonicalName(std::string_view n) {
  std::string s(n);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace kivo::stc
