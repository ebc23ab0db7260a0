#pragma once

/// Constant folding: evaluates built-in operations on constant values in the
/// types the checker chose, wrapping integers in the width of their type as
/// the generated code does.

#include "sema/Builtins.h"

#include <kivo/stc/Type.h>
#include <kivo/stc/Value.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::stc {

bool fitsIn(Int128 value, const Type* type);
Int128 wrapTo(Int128 value, const Type* type);
std::string valueText(const Value& value);

/// Converts a constant of type `from` to `to` in place (an implicit
/// conversion the checker allowed). False with `error` set when the value
/// does not fit.
bool convertConstant(Value& value, const Type* from, const Type* to, std::string& error);

struct FoldResult {
  std::optional<Value> value;  ///< empty: not folded (the operation runs at run time)
  std::string error;           ///< set when the operation can never succeed (division by zero)
  bool wrapped = false;        ///< an integer result wrapped in its type
};

FoldResult fold(const BuiltinFunction& function, const std::vector<const Value*>& args,
                const std::vector<const Type*>& argTypes, const Type* resultType);

}  // namespace kivo::stc
