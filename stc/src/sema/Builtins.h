#pragma once

/// The built-in functions the type checker knows, described by table: the
/// operators' typings (ADD for `+`, ADD_TIME for `TIME + TIME` ...) and the
/// conversions X_TO_Y between elementary types. A parameter is either a
/// concrete elementary type or a generic class (ANY_NUM, ANY_BIT ...) bound
/// to a type variable shared by the parameters and the result that name it.
/// The standard library adds its functions as further rows.

#include <kivo/stc/Model.h>
#include <kivo/stc/Type.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::stc {

enum class TypeClass {
  Concrete,     ///< exactly `concrete`
  Any,
  AnyElementary,///< elementary types and enumerations (comparisons)
  AnyMagnitude, ///< numbers and TIME
  AnyNum,
  AnySignedNum, ///< signed integers and reals (negation)
  AnyReal,
  AnyInt,
  AnyBit,       ///< BOOL, BYTE .. LWORD
  AnyString,
  AnyDate,
};

/// What a built-in computes, for constant folding and code generation.
enum class BuiltinOp {
  Add, Sub, Mul, Div, Mod, Expt, And, Or, Xor, Not, Negate,
  Gt, Ge, Eq, Le, Lt, Ne,
  Convert,  ///< X_TO_Y: the argument converted to the result type
  // Evaluated at run time only, never folded:
  Min, Max,
  Concat,
  ToString,  ///< X_TO_STRING
  Message,   ///< MESSAGE(LEVEL, TEXT): posts TEXT to the host's message log
  Ticks,     ///< MONOTONIC_TIME(): the runtime's monotonic clock as TIME
};

struct BuiltinParam {
  std::string name;
  TypeClass typeClass = TypeClass::Concrete;
  TypeKind concrete = TypeKind::Error;
  int typeVar = 0;  ///< generic parameters with the same index take one type
};

struct BuiltinFunction {
  std::string name;
  std::vector<BuiltinParam> inputs;
  BuiltinParam result;
  bool extensible = false;  ///< the last input repeats (ADD, MAX, CONCAT ...)
  BuiltinOp op = BuiltinOp::Add;
};

/// One per compilation; immutable after construction.
class BuiltinRegistry {
 public:
  BuiltinRegistry();

  /// Overloads of a callable built-in by name (any case); null when none.
  const std::vector<const BuiltinFunction*>* find(std::string_view name) const;
  /// The overloads an operator is typed by, in the order they are tried.
  const std::vector<const BuiltinFunction*>& binary(BinaryOp op) const;
  const std::vector<const BuiltinFunction*>& unary(UnaryOp op) const;

  void add(BuiltinFunction function, bool callable = true);

 private:
  std::vector<std::unique_ptr<BuiltinFunction>> functions_;
  std::unordered_map<std::string, std::vector<const BuiltinFunction*>> byName_;
  std::unordered_map<int, std::vector<const BuiltinFunction*>> binary_;
  std::unordered_map<int, std::vector<const BuiltinFunction*>> unary_;
};

/// True when `type` belongs to `typeClass` (literals belong where their values may go).
bool inClass(const Type* type, TypeClass typeClass);
std::string_view className(TypeClass typeClass);

}  // namespace kivo::stc
