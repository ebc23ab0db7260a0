#pragma once

/// Types of the checked program. Every Type belongs to the TypeTable of one
/// Model and is compared by address: the elementary types exist once per
/// table, each declared or anonymous STRUCT, ARRAY, enumeration, subrange and
/// sized string is its own Type. Immutable once the front end has finished.

#include <kivo/stc/Api.h>
#include <kivo/stc/SourceManager.h>
#include <kivo/stc/Value.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::stc {

struct Pou;
struct VarDecl;

enum class TypeKind {
  Bool,
  SInt, Int, DInt, LInt,
  USInt, UInt, UDInt, ULInt,
  Byte, Word, DWord, LWord,
  Real, LReal,
  Time, Date, TimeOfDay, DateAndTime,
  String, WString,
  Struct,
  Enum,
  Subrange,
  Array,
  FunctionBlock,
  Void,        ///< what a function without a result type answers
  IntLiteral,  ///< an integer constant not yet bound to a type (IEC's ANY_INT literal)
  RealLiteral, ///< a real constant not yet bound to a type
  Error,       ///< the type of anything already reported; silences follow-up errors
};

/// Default length of STRING and WSTRING declared without one.
inline constexpr std::int64_t kDefaultStringLength = 80;
/// Longest STRING[n] / WSTRING[n] accepted.
inline constexpr std::int64_t kMaxStringLength = 65535;

struct StructMember {
  std::string name;
  const struct Type* type = nullptr;
  Value initial;  ///< Kind::None: the member's type's default
  SourceRange range;
};

struct Enumerator {
  std::string name;
  std::int64_t value = 0;
  SourceRange range;
};

struct ArrayDimension {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  std::uint64_t count() const { return static_cast<std::uint64_t>(upper - lower) + 1; }
};

struct KIVO_STC_API Type {
  TypeKind kind = TypeKind::Error;
  std::string name;  ///< the declared name; empty for anonymous types
  SourceRange range; ///< the declaration, for declared types

  // Struct
  std::vector<StructMember> members;
  // Enum: the enumerators in declaration order and the integer type they are held in
  std::vector<Enumerator> enumerators;
  // Subrange: base integer type and bounds; Enum: the base type
  const Type* base = nullptr;
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  // Array
  const Type* element = nullptr;
  std::vector<ArrayDimension> dimensions;
  // String, WString: the declared length in characters
  std::int64_t length = 0;
  // FunctionBlock
  const Pou* pou = nullptr;
  /// Default value of a declared type (enumerations, subranges, types with
  /// an initial value); None: zero, empty or the members' defaults.
  Value initial;

  bool isError() const { return kind == TypeKind::Error; }
  bool isBool() const { return kind == TypeKind::Bool; }
  bool isSignedInt() const;
  bool isUnsignedInt() const;
  /// ANY_INT, subranges of it and integer literals.
  bool isInteger() const;
  bool isReal() const;
  bool isNumeric() const;
  /// ANY_BIT including BOOL.
  bool isBitString() const;
  bool isString() const { return kind == TypeKind::String || kind == TypeKind::WString; }
  bool isLiteral() const { return kind == TypeKind::IntLiteral || kind == TypeKind::RealLiteral; }
  bool isElementary() const;
  /// Width in bits of the elementary scalar types (BOOL counts 1); 0 otherwise.
  unsigned bits() const;
  /// The type arithmetic sees: the base of a subrange, itself otherwise.
  const Type* arithmetic() const { return kind == TypeKind::Subrange ? base : this; }
  const StructMember* findMember(std::string_view name) const;
  const Enumerator* findEnumerator(std::string_view name) const;
  /// Elements of an array, 0 for other types.
  std::uint64_t elementCount() const;
  /// The name users read in diagnostics: "INT", "STRING[10]", "ARRAY[1..3] OF INT".
  std::string displayName() const;
};

/// Owns the types of one compilation.
class KIVO_STC_API TypeTable {
 public:
  TypeTable();
  TypeTable(const TypeTable&) = delete;
  TypeTable& operator=(const TypeTable&) = delete;

  /// The one Type of an elementary kind (also Void, the literals and Error).
  const Type* elementary(TypeKind kind) const;
  /// The elementary type named `name` (any case, also TOD, DT); null if none.
  const Type* findElementary(std::string_view name) const;
  /// STRING[length] / WSTRING[length]; the default length answers the shared type.
  const Type* string(bool wide, std::int64_t length);
  Type* create(TypeKind kind);

 private:
  std::deque<Type> elementary_;
  std::deque<std::unique_ptr<Type>> created_;
};

/// True when a value of `from` may be used where `to` is expected without an
/// explicit conversion (IEC's implicit widening).
KIVO_STC_API bool isImplicitlyConvertible(const Type* from, const Type* to);

/// Upper-case form used to compare names (IEC names are case-insensitive).
KIVO_STC_API std::string canonicalName(std::string_view name);
KIVO_STC_API bool sameName(std::string_view a, std::string_view b);

}  // namespace kivo::stc
