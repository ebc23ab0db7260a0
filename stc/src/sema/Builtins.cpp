#include "sema/Builtins.h"

#include <array>
#include <utility>

namespace kivo::stc {

namespace {

BuiltinParam generic(std::string name, TypeClass c, int var = 0) {
  BuiltinParam p;
  p.name = std::move(name);
  p.typeClass = c;
  p.typeVar = var;
  return p;
}

BuiltinParam concrete(std::string name, TypeKind k) {
  BuiltinParam p;
  p.name = std::move(name);
  p.concrete = k;
  return p;
}

BuiltinFunction function(std::string name, BuiltinOp op, std::vector<BuiltinParam> inputs, BuiltinParam result,
                         bool extensible = false) {
  BuiltinFunction f;
  f.name = std::move(name);
  f.op = op;
  f.inputs = std::move(inputs);
  f.result = std::move(result);
  f.extensible = extensible;
  return f;
}

constexpr TypeKind kTime = TypeKind::Time;
constexpr TypeKind kTod = TypeKind::TimeOfDay;
constexpr TypeKind kDt = TypeKind::DateAndTime;
constexpr TypeKind kDate = TypeKind::Date;

struct Named {
  std::string_view name;
  TypeKind kind;
};

// Conversion names use the short forms IEC gives them (TOD, DT).
constexpr std::array kConvertible = {
    Named{"BOOL", TypeKind::Bool},   Named{"SINT", TypeKind::SInt},   Named{"INT", TypeKind::Int},
    Named{"DINT", TypeKind::DInt},   Named{"LINT", TypeKind::LInt},   Named{"USINT", TypeKind::USInt},
    Named{"UINT", TypeKind::UInt},   Named{"UDINT", TypeKind::UDInt}, Named{"ULINT", TypeKind::ULInt},
    Named{"BYTE", TypeKind::Byte},   Named{"WORD", TypeKind::Word},   Named{"DWORD", TypeKind::DWord},
    Named{"LWORD", TypeKind::LWord}, Named{"REAL", TypeKind::Real},   Named{"LREAL", TypeKind::LReal},
};

}  // namespace

BuiltinRegistry::BuiltinRegistry() {
  const auto T = [](TypeClass c) { return generic("IN", c); };
  const auto in = [](int i, TypeClass c, int var = 0) { return generic("IN" + std::to_string(i), c, var); };
  const auto out = [](TypeClass c, int var = 0) { return generic("OUT", c, var); };
  const auto boolean = concrete("OUT", TypeKind::Bool);

  // Arithmetic: the generic form first, then the typed time forms.
  add(function("ADD", BuiltinOp::Add, {in(1, TypeClass::AnyNum), in(2, TypeClass::AnyNum)}, out(TypeClass::AnyNum), true));
  add(function("ADD_TIME", BuiltinOp::Add, {concrete("IN1", kTime), concrete("IN2", kTime)}, concrete("OUT", kTime)));
  add(function("ADD_TOD_TIME", BuiltinOp::Add, {concrete("IN1", kTod), concrete("IN2", kTime)}, concrete("OUT", kTod)));
  add(function("ADD_DT_TIME", BuiltinOp::Add, {concrete("IN1", kDt), concrete("IN2", kTime)}, concrete("OUT", kDt)));
  add(function("SUB", BuiltinOp::Sub, {in(1, TypeClass::AnyNum), in(2, TypeClass::AnyNum)}, out(TypeClass::AnyNum)));
  add(function("SUB_TIME", BuiltinOp::Sub, {concrete("IN1", kTime), concrete("IN2", kTime)}, concrete("OUT", kTime)));
  add(function("SUB_DATE_DATE", BuiltinOp::Sub, {concrete("IN1", kDate), concrete("IN2", kDate)}, concrete("OUT", kTime)));
  add(function("SUB_TOD_TIME", BuiltinOp::Sub, {concrete("IN1", kTod), concrete("IN2", kTime)}, concrete("OUT", kTod)));
  add(function("SUB_TOD_TOD", BuiltinOp::Sub, {concrete("IN1", kTod), concrete("IN2", kTod)}, concrete("OUT", kTime)));
  add(function("SUB_DT_TIME", BuiltinOp::Sub, {concrete("IN1", kDt), concrete("IN2", kTime)}, concrete("OUT", kDt)));
  add(function("SUB_DT_DT", BuiltinOp::Sub, {concrete("IN1", kDt), concrete("IN2", kDt)}, concrete("OUT", kTime)));
  add(function("MUL", BuiltinOp::Mul, {in(1, TypeClass::AnyNum), in(2, TypeClass::AnyNum)}, out(TypeClass::AnyNum), true));
  add(function("MUL_TIME", BuiltinOp::Mul, {concrete("IN1", kTime), in(2, TypeClass::AnyNum, 1)}, concrete("OUT", kTime)));
  add(function("DIV", BuiltinOp::Div, {in(1, TypeClass::AnyNum), in(2, TypeClass::AnyNum)}, out(TypeClass::AnyNum)));
  add(function("DIV_TIME", BuiltinOp::Div, {concrete("IN1", kTime), in(2, TypeClass::AnyNum, 1)}, concrete("OUT", kTime)));
  add(function("MOD", BuiltinOp::Mod, {in(1, TypeClass::AnyInt), in(2, TypeClass::AnyInt)}, out(TypeClass::AnyInt)));
  add(function("EXPT", BuiltinOp::Expt, {in(1, TypeClass::AnyReal), in(2, TypeClass::AnyNum, 1)}, out(TypeClass::AnyReal)));
  // Bitwise and Boolean.
  add(function("AND", BuiltinOp::And, {in(1, TypeClass::AnyBit), in(2, TypeClass::AnyBit)}, out(TypeClass::AnyBit), true), false);
  add(function("OR", BuiltinOp::Or, {in(1, TypeClass::AnyBit), in(2, TypeClass::AnyBit)}, out(TypeClass::AnyBit), true), false);
  add(function("XOR", BuiltinOp::Xor, {in(1, TypeClass::AnyBit), in(2, TypeClass::AnyBit)}, out(TypeClass::AnyBit), true), false);
  add(function("NOT", BuiltinOp::Not, {T(TypeClass::AnyBit)}, out(TypeClass::AnyBit)), false);
  add(function("NEG", BuiltinOp::Negate, {T(TypeClass::AnySignedNum)}, out(TypeClass::AnySignedNum)), false);
  add(function("NEG_TIME", BuiltinOp::Negate, {concrete("IN", kTime)}, concrete("OUT", kTime)), false);
  // Comparisons (GT, GE, EQ, LE, LT extensible as IEC says).
  add(function("GT", BuiltinOp::Gt, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)}, boolean, true));
  add(function("GE", BuiltinOp::Ge, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)}, boolean, true));
  add(function("EQ", BuiltinOp::Eq, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)}, boolean, true));
  add(function("LE", BuiltinOp::Le, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)}, boolean, true));
  add(function("LT", BuiltinOp::Lt, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)}, boolean, true));
  add(function("NE", BuiltinOp::Ne, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)}, boolean));

  // Conversions between the numeric and bit-string types.
  for (const Named& from : kConvertible) {
    for (const Named& to : kConvertible) {
      if (from.kind == to.kind) continue;
      add(function(std::string(from.name) + "_TO_" + std::string(to.name), BuiltinOp::Convert,
                   {concrete("IN", from.kind)}, concrete("OUT", to.kind)));
    }
  }

  // What the back end computes at run time; the standard library brings the rest.
  for (const Named& from : kConvertible) {
    add(function(std::string(from.name) + "_TO_STRING", BuiltinOp::ToString, {concrete("IN", from.kind)},
                 concrete("OUT", TypeKind::String)));
  }
  add(function("MIN", BuiltinOp::Min, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)},
               out(TypeClass::AnyElementary), true));
  add(function("MAX", BuiltinOp::Max, {in(1, TypeClass::AnyElementary), in(2, TypeClass::AnyElementary)},
               out(TypeClass::AnyElementary), true));
  add(function("CONCAT", BuiltinOp::Concat, {in(1, TypeClass::AnyString), in(2, TypeClass::AnyString)},
               out(TypeClass::AnyString), true));
  add(function("MESSAGE", BuiltinOp::Message, {concrete("LEVEL", TypeKind::DInt), concrete("TEXT", TypeKind::String)},
               concrete("OUT", TypeKind::Void)));
  add(function("MONOTONIC_TIME", BuiltinOp::Ticks, {}, concrete("OUT", TypeKind::Time)));
  add(function("CYCLE_TIME", BuiltinOp::CycleTicks, {}, concrete("OUT", TypeKind::Time)));

  // Numeric functions: ABS on every number, the others on reals.
  add(function("ABS", BuiltinOp::Math, {T(TypeClass::AnyNum)}, out(TypeClass::AnyNum)));
  for (const char* n : {"SQRT", "LN", "LOG", "EXP", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN"}) {
    add(function(n, BuiltinOp::Math, {T(TypeClass::AnyReal)}, out(TypeClass::AnyReal)));
  }
  add(function("ATAN2", BuiltinOp::Math, {generic("Y", TypeClass::AnyReal), generic("X", TypeClass::AnyReal)},
               out(TypeClass::AnyReal)));
  add(function("MOVE", BuiltinOp::Move, {T(TypeClass::AnyElementary)}, out(TypeClass::AnyElementary)));
  for (const char* n : {"SHL", "SHR", "ROL", "ROR"}) {
    add(function(n, BuiltinOp::Shift, {T(TypeClass::AnyBit), generic("N", TypeClass::AnyInt, 1)}, out(TypeClass::AnyBit)));
  }
  // Selection.
  add(function("SEL", BuiltinOp::Sel,
               {concrete("G", TypeKind::Bool), generic("IN0", TypeClass::AnyElementary), generic("IN1", TypeClass::AnyElementary)},
               out(TypeClass::AnyElementary)));
  add(function("LIMIT", BuiltinOp::Limit,
               {generic("MN", TypeClass::AnyElementary), generic("IN", TypeClass::AnyElementary),
                generic("MX", TypeClass::AnyElementary)},
               out(TypeClass::AnyElementary)));
  add(function("MUX", BuiltinOp::Mux,
               {generic("K", TypeClass::AnyInt, 1), generic("IN0", TypeClass::AnyElementary), generic("IN1", TypeClass::AnyElementary)},
               out(TypeClass::AnyElementary), true));
  // Truncation toward zero.
  add(function("TRUNC", BuiltinOp::Trunc, {T(TypeClass::AnyReal)}, concrete("OUT", TypeKind::DInt)));
  for (const Named& from : kConvertible) {
    if (from.kind != TypeKind::Real && from.kind != TypeKind::LReal) continue;
    for (const Named& to : kConvertible) {
      if (to.kind == TypeKind::Bool || to.kind == TypeKind::Real || to.kind == TypeKind::LReal) continue;
      add(function(std::string(from.name) + "_TRUNC_" + std::string(to.name), BuiltinOp::Trunc, {concrete("IN", from.kind)},
                   concrete("OUT", to.kind)));
    }
  }
  // Texts: positions count from 1.
  const auto text = [](const char* n, int var = 0) { return generic(n, TypeClass::AnyString, var); };
  const auto integer = [](const char* n) { return generic(n, TypeClass::AnyInt, 1); };
  const auto length = concrete("OUT", TypeKind::Int);
  add(function("LEN", BuiltinOp::Text, {text("IN")}, length));
  add(function("LEFT", BuiltinOp::Text, {text("IN"), integer("L")}, out(TypeClass::AnyString)));
  add(function("RIGHT", BuiltinOp::Text, {text("IN"), integer("L")}, out(TypeClass::AnyString)));
  add(function("MID", BuiltinOp::Text, {text("IN"), integer("L"), generic("P", TypeClass::AnyInt, 2)}, out(TypeClass::AnyString)));
  add(function("INSERT", BuiltinOp::Text, {text("IN1"), text("IN2"), integer("P")}, out(TypeClass::AnyString)));
  add(function("DELETE", BuiltinOp::Text, {text("IN"), integer("L"), generic("P", TypeClass::AnyInt, 2)}, out(TypeClass::AnyString)));
  add(function("REPLACE", BuiltinOp::Text,
               {text("IN1"), text("IN2"), integer("L"), generic("P", TypeClass::AnyInt, 2)}, out(TypeClass::AnyString)));
  add(function("FIND", BuiltinOp::Text, {text("IN1"), text("IN2")}, length));
  // Texts to numbers, and BOOL and numbers to WSTRING.
  for (const Named& to : kConvertible) {
    add(function("STRING_TO_" + std::string(to.name), BuiltinOp::FromString, {concrete("IN", TypeKind::String)},
                 concrete("OUT", to.kind)));
    add(function("WSTRING_TO_" + std::string(to.name), BuiltinOp::FromString, {concrete("IN", TypeKind::WString)},
                 concrete("OUT", to.kind)));
    add(function(std::string(to.name) + "_TO_WSTRING", BuiltinOp::ToString, {concrete("IN", to.kind)},
                 concrete("OUT", TypeKind::WString)));
  }
  // TIME, DATE, TOD and DT as their IEC literals (T#1s500ms, D#2024-02-29 ...).
  for (const Named& t : {Named{"TIME", kTime}, Named{"DATE", kDate}, Named{"TOD", kTod}, Named{"DT", kDt},
                         Named{"TIME_OF_DAY", kTod}, Named{"DATE_AND_TIME", kDt}}) {
    for (const auto& [textName, textKind] : {std::pair{"STRING", TypeKind::String}, std::pair{"WSTRING", TypeKind::WString}}) {
      add(function(std::string(t.name) + "_TO_" + textName, BuiltinOp::ToString, {concrete("IN", t.kind)},
                   concrete("OUT", textKind)));
      add(function(std::string(textName) + "_TO_" + std::string(t.name), BuiltinOp::FromString, {concrete("IN", textKind)},
                   concrete("OUT", t.kind)));
    }
  }
  // BCD: bit strings hold one decimal digit per nibble.
  for (const Named& n : kConvertible) {
    if (n.kind == TypeKind::Bool || n.kind == TypeKind::Real || n.kind == TypeKind::LReal) continue;
    const bool bits = n.kind == TypeKind::Byte || n.kind == TypeKind::Word || n.kind == TypeKind::DWord || n.kind == TypeKind::LWord;
    if (bits) continue;
    for (const Named& b : kConvertible) {
      const bool isBits = b.kind == TypeKind::Byte || b.kind == TypeKind::Word || b.kind == TypeKind::DWord || b.kind == TypeKind::LWord;
      if (!isBits) continue;
      add(function(std::string(n.name) + "_TO_BCD_" + std::string(b.name), BuiltinOp::ToBcd, {concrete("IN", n.kind)},
                   concrete("OUT", b.kind)));
      add(function(std::string(b.name) + "_BCD_TO_" + std::string(n.name), BuiltinOp::FromBcd, {concrete("IN", b.kind)},
                   concrete("OUT", n.kind)));
    }
  }
  add(function("TO_BCD", BuiltinOp::ToBcd, {T(TypeClass::AnyInt)}, concrete("OUT", TypeKind::LWord)));
  for (const Named& b : kConvertible) {
    const bool isBits = b.kind == TypeKind::Byte || b.kind == TypeKind::Word || b.kind == TypeKind::DWord || b.kind == TypeKind::LWord;
    if (isBits) add(function("BCD_TO_" + std::string(b.name == "BYTE" ? "USINT" : b.name == "WORD" ? "UINT" : b.name == "DWORD" ? "UDINT" : "ULINT"),
                             BuiltinOp::FromBcd, {concrete("IN", b.kind)},
                             concrete("OUT", b.kind == TypeKind::Byte ? TypeKind::USInt : b.kind == TypeKind::Word ? TypeKind::UInt
                                                                     : b.kind == TypeKind::DWord ? TypeKind::UDInt : TypeKind::ULInt)));
  }
  // TIME and numbers: the number counts milliseconds.
  for (const Named& n : kConvertible) {
    if (n.kind == TypeKind::Bool) continue;
    add(function("TIME_TO_" + std::string(n.name), BuiltinOp::TimeToNumber, {concrete("IN", kTime)}, concrete("OUT", n.kind)));
    add(function(std::string(n.name) + "_TO_TIME", BuiltinOp::NumberToTime, {concrete("IN", n.kind)}, concrete("OUT", kTime)));
  }
  for (const Named& n : kConvertible) {
    if (n.kind == TypeKind::Bool) continue;
    for (const Named& from : {Named{"DT", kDt}, Named{"DATE_AND_TIME", kDt}, Named{"DATE", kDate}}) {
      add(function(std::string(from.name) + "_TO_" + std::string(n.name), BuiltinOp::DtToNumber, {concrete("IN", from.kind)},
                   concrete("OUT", n.kind)));
    }
  }
  // Numbers to DATE and DT (seconds since 1970-01-01), TOD and numbers
  // (milliseconds since midnight); the long names too.
  for (const Named& n : kConvertible) {
    if (n.kind == TypeKind::Bool) continue;
    for (const Named& to : {Named{"DT", kDt}, Named{"DATE_AND_TIME", kDt}, Named{"DATE", kDate}, Named{"TOD", kTod},
                            Named{"TIME_OF_DAY", kTod}}) {
      add(function(std::string(n.name) + "_TO_" + std::string(to.name), BuiltinOp::NumberToDate,
                   {concrete("IN", n.kind)}, concrete("OUT", to.kind)));
    }
    for (const char* from : {"TOD", "TIME_OF_DAY"}) {
      add(function(std::string(from) + "_TO_" + std::string(n.name), BuiltinOp::TodToNumber, {concrete("IN", kTod)},
                   concrete("OUT", n.kind)));
    }
  }
  add(function("STRING_TO_WSTRING", BuiltinOp::TextToText, {concrete("IN", TypeKind::String)},
               concrete("OUT", TypeKind::WString)));
  add(function("WSTRING_TO_STRING", BuiltinOp::TextToText, {concrete("IN", TypeKind::WString)},
               concrete("OUT", TypeKind::String)));
  for (const char* n : {"DT_TO_DATE", "DATE_AND_TIME_TO_DATE"}) {
    add(function(n, BuiltinOp::DateOf, {concrete("IN", kDt)}, concrete("OUT", kDate)));
  }
  for (const char* n : {"DT_TO_TOD", "DATE_AND_TIME_TO_TIME_OF_DAY"}) {
    add(function(n, BuiltinOp::TodOf, {concrete("IN", kDt)}, concrete("OUT", kTod)));
  }
  add(function("CONCAT_DATE_TOD", BuiltinOp::ConcatDateTod, {concrete("IN1", kDate), concrete("IN2", kTod)}, concrete("OUT", kDt)));
  add(function("DT_NOW", BuiltinOp::Now, {}, concrete("OUT", kDt)));

  const auto bind = [this](BinaryOp op, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      for (const BuiltinFunction* f : byName_.at(std::string(n))) binary_[static_cast<int>(op)].push_back(f);
    }
  };
  bind(BinaryOp::Add, {"ADD", "ADD_TIME", "ADD_TOD_TIME", "ADD_DT_TIME"});
  bind(BinaryOp::Sub, {"SUB", "SUB_TIME", "SUB_DATE_DATE", "SUB_TOD_TIME", "SUB_TOD_TOD", "SUB_DT_TIME", "SUB_DT_DT"});
  bind(BinaryOp::Mul, {"MUL", "MUL_TIME"});
  bind(BinaryOp::Div, {"DIV", "DIV_TIME"});
  bind(BinaryOp::Mod, {"MOD"});
  bind(BinaryOp::Power, {"EXPT"});
  bind(BinaryOp::And, {"AND"});
  bind(BinaryOp::Or, {"OR"});
  bind(BinaryOp::Xor, {"XOR"});
  bind(BinaryOp::Gt, {"GT"});
  bind(BinaryOp::Ge, {"GE"});
  bind(BinaryOp::Eq, {"EQ"});
  bind(BinaryOp::Le, {"LE"});
  bind(BinaryOp::Lt, {"LT"});
  bind(BinaryOp::Ne, {"NE"});
  for (const char* n : {"NEG", "NEG_TIME"}) {
    for (const BuiltinFunction* f : byName_.at(n)) unary_[static_cast<int>(UnaryOp::Negate)].push_back(f);
  }
  for (const BuiltinFunction* f : byName_.at("NOT")) unary_[static_cast<int>(UnaryOp::Not)].push_back(f);
  // Callable names are looked up through byName_; the operator-only ones leave it.
  // NOT(x) parses as the operator and means the same; AND, OR and XOR are also called as functions.
  for (const char* n : {"NOT", "NEG", "NEG_TIME"}) byName_.erase(n);
}

void BuiltinRegistry::add(BuiltinFunction f, bool callable) {
  (void)callable;  // operator-only rows are removed from byName_ once bound
  functions_.push_back(std::make_unique<BuiltinFunction>(std::move(f)));
  const BuiltinFunction* p = functions_.back().get();
  byName_[canonicalName(p->name)].push_back(p);
}

const std::vector<const BuiltinFunction*>* BuiltinRegistry::find(std::string_view name) const {
  const auto it = byName_.find(canonicalName(name));
  return it == byName_.end() ? nullptr : &it->second;
}

const std::vector<const BuiltinFunction*>& BuiltinRegistry::binary(BinaryOp op) const {
  return binary_.at(static_cast<int>(op));
}

const std::vector<const BuiltinFunction*>& BuiltinRegistry::unary(UnaryOp op) const {
  static const std::vector<const BuiltinFunction*> kNone;
  const auto it = unary_.find(static_cast<int>(op));
  return it == unary_.end() ? kNone : it->second;
}

bool inClass(const Type* type, TypeClass c) {
  const Type* t = type->arithmetic();
  switch (c) {
    case TypeClass::Concrete: return false;
    case TypeClass::Any: return true;
    case TypeClass::AnyElementary: return t->isElementary() || t->isLiteral() || t->kind == TypeKind::Enum;
    case TypeClass::AnyMagnitude: return t->isNumeric() || t->kind == TypeKind::Time;
    case TypeClass::AnyNum: return t->isNumeric();
    case TypeClass::AnySignedNum: return t->isSignedInt() || t->isReal() || t->kind == TypeKind::IntLiteral;
    case TypeClass::AnyReal: return t->isReal() || t->kind == TypeKind::IntLiteral;
    case TypeClass::AnyInt: return t->isInteger();
    case TypeClass::AnyBit: return t->isBitString() || t->kind == TypeKind::IntLiteral;
    case TypeClass::AnyString: return t->isString();
    case TypeClass::AnyDate:
      return t->kind == TypeKind::Date || t->kind == TypeKind::TimeOfDay || t->kind == TypeKind::DateAndTime;
  }
  return false;
}

std::string_view className(TypeClass c) {
  switch (c) {
    case TypeClass::Concrete: return "";
    case TypeClass::Any: return "ANY";
    case TypeClass::AnyElementary: return "ANY_ELEMENTARY";
    case TypeClass::AnyMagnitude: return "ANY_MAGNITUDE";
    case TypeClass::AnyNum: return "ANY_NUM";
    case TypeClass::AnySignedNum: return "ANY_NUM";
    case TypeClass::AnyReal: return "ANY_REAL";
    case TypeClass::AnyInt: return "ANY_INT";
    case TypeClass::AnyBit: return "ANY_BIT";
    case TypeClass::AnyString: return "ANY_STRING";
    case TypeClass::AnyDate: return "ANY_DATE";
  }
  return "";
}

}  // namespace kivo::stc
