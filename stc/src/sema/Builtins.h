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
  CycleTicks,///< CYCLE_TIME(): the same clock as read when the program's cycle began
  Now,       ///< DT_NOW(): the runtime's calendar clock as DATE_AND_TIME
  Math,      ///< ABS, SQRT, LN, LOG, EXP, SIN ... ATAN2, by name
  Move,      ///< MOVE(IN): IN itself
  Shift,     ///< SHL, SHR, ROL, ROR in the width of IN
  Sel,       ///< SEL(G, IN0, IN1)
  Limit,     ///< LIMIT(MN, IN, MX)
  Mux,       ///< MUX(K, IN0, ...): R1037 for K outside the inputs
  Trunc,     ///< TRUNC and X_TRUNC_Y: toward zero
  Text,      ///< LEN, LEFT, RIGHT, MID, INSERT, DELETE, REPLACE, FIND, by name
  FromString,///< STRING_TO_X: R1035 for a text that is no X
  ToBcd,     ///< X_TO_BCD (BCD_TO_X: FromBcd), R1038 for digits beyond 9
  FromBcd,
  TimeToNumber, ///< TIME_TO_X: milliseconds
  NumberToTime, ///< X_TO_TIME: milliseconds
  DtToNumber,///< DT_TO_X, DATE_TO_X: seconds since 1970-01-01 (the runtime's DT2No)
  DateOf,    ///< DT_TO_DATE, DATE_AND_TIME_TO_DATE
  TodOf,     ///< DT_TO_TOD
  ConcatDateTod,
  NumberToDate, ///< X_TO_DT, X_TO_DATE (seconds since 1970-01-01), X_TO_TOD (milliseconds); R1039 out of range
  TodToNumber,  ///< TOD_TO_X: milliseconds since midnight
  TextToText,   ///< STRING_TO_WSTRING, WSTRING_TO_STRING (R1039 for a character beyond 16#FF)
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
