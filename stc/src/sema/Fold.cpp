#include "sema/Fold.h"

#include <cmath>
#include <limits>

namespace kivo::stc {

namespace {

std::string int128Text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  UInt128 u = negative ? -static_cast<UInt128>(v) : static_cast<UInt128>(v);
  std::string s;
  while (u != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + s : s;
}

bool isIntegral(const Type* t) {
  const Type* a = t->arithmetic();
  return a->isInteger() || (a->isBitString()) || a->kind == TypeKind::Enum;
}

int compare(const Value& a, const Value& b) {
  if (a.kind == Value::Kind::Real || b.kind == Value::Kind::Real) {
    const double x = a.kind == Value::Kind::Real ? a.real : static_cast<double>(a.integer);
    const double y = b.kind == Value::Kind::Real ? b.real : static_cast<double>(b.integer);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind == Value::Kind::String) return a.text < b.text ? -1 : a.text > b.text ? 1 : 0;
  if (a.kind == Value::Kind::WString) return a.wtext < b.wtext ? -1 : a.wtext > b.wtext ? 1 : 0;
  return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
}

double asReal(const Value& v) { return v.kind == Value::Kind::Real ? v.real : static_cast<double>(v.integer); }

}  // namespace

bool fitsIn(Int128 v, const Type* type) {
  const Type* t = type;
  if (t->kind == TypeKind::Subrange) return v >= t->lower && v <= t->upper;
  if (t->kind == TypeKind::Bool) return v == 0 || v == 1;
  const unsigned bits = t->bits();
  if (bits == 0 || t->isLiteral()) return true;
  if (t->isSignedInt()) {
    const Int128 max = (Int128{1} << (bits - 1)) - 1;
    return v >= -max - 1 && v <= max;
  }
  if (t->isUnsignedInt() || t->isBitString()) return v >= 0 && v <= (Int128{1} << bits) - 1;
  return true;
}

Int128 wrapTo(Int128 v, const Type* type) {
  const Type* t = type->arithmetic();
  const unsigned bits = t->bits();
  if (bits == 0 || bits > 64 || t->isLiteral() || !isIntegral(t)) return v;
  const UInt128 mask = (static_cast<UInt128>(1) << bits) - 1;
  UInt128 u = static_cast<UInt128>(v) & mask;
  if (t->isSignedInt() && (u >> (bits - 1)) != 0) return static_cast<Int128>(u) - (Int128{1} << bits);
  return static_cast<Int128>(u);
}

std::string valueText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.integer ? "TRUE" : "FALSE";
    case Value::Kind::Real: {
      std::string s = std::to_string(v.real);
      return s;
    }
    case Value::Kind::String: return "'" + v.text + "'";
    default: return int128Text(v.integer);
  }
}

bool convertConstant(Value& v, const Type* from, const Type* to, std::string& error) {
  if (from->isError() || to->isError()) return true;
  const Type* target = to->arithmetic();
  if (to->kind == TypeKind::Subrange && v.kind == Value::Kind::Integer && !fitsIn(v.integer, to)) {
    error = "value " + valueText(v) + " is out of range " + std::to_string(to->lower) + ".." +
            std::to_string(to->upper) + " of " + to->displayName();
    return false;
  }
  if (v.kind == Value::Kind::Integer || v.kind == Value::Kind::Bool) {
    if (target->isReal()) {
      const double d = static_cast<double>(v.integer);
      v = Value::floating(target->kind == TypeKind::Real ? static_cast<double>(static_cast<float>(d)) : d);
      return true;
    }
    if (target->kind == TypeKind::Bool) {
      if (v.integer != 0 && v.integer != 1) {
        error = "constant " + valueText(v) + " does not fit in BOOL";
        return false;
      }
      v = Value::boolean(v.integer != 0);
      return true;
    }
    if (target->isInteger() || target->isBitString()) {
      if (from->isLiteral() && !fitsIn(v.integer, target)) {
        error = "constant " + valueText(v) + " does not fit in " + to->displayName();
        return false;
      }
      v = Value::integral(wrapTo(v.integer, target));
      return true;
    }
    return true;
  }
  if (v.kind == Value::Kind::Real && target->kind == TypeKind::Real) {
    const double d = v.real;
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
      error = "constant " + valueText(v) + " does not fit in REAL";
      return false;
    }
    v.real = static_cast<double>(static_cast<float>(d));
  }
  return true;
}

FoldResult fold(const BuiltinFunction& f, const std::vector<const Value*>& args,
                const std::vector<const Type*>& argTypes, const Type* resultType) {
  if (f.op >= BuiltinOp::Min) return {};  // run time only
  FoldResult r;
  if (args.empty()) return r;
  const Type* operand = argTypes[0]->arithmetic();
  const bool real = resultType->isReal() || operand->isReal() ||
                    (args.size() > 1 && args[1]->kind == Value::Kind::Real && f.op != BuiltinOp::Expt &&
                     f.op != BuiltinOp::Mul && f.op != BuiltinOp::Div);
  auto integerResult = [&](Int128 v) {
    const Int128 w = wrapTo(v, resultType);
    r.wrapped = w != v && !resultType->isLiteral();
    Value out = Value::integral(w);
    if (resultType->kind == TypeKind::Bool) out = Value::boolean(w != 0);
    r.value = out;
  };
  auto timeResult = [&](Int128 micros) {
    Value out = Value::ofKind(args[0]->kind, micros);
    switch (resultType->kind) {
      case TypeKind::Time: out.kind = Value::Kind::Time; break;
      case TypeKind::TimeOfDay: out.kind = Value::Kind::TimeOfDay; break;
      case TypeKind::DateAndTime: out.kind = Value::Kind::DateAndTime; break;
      default: break;
    }
    r.value = out;
  };
  auto realResult = [&](double d) {
    if (resultType->kind == TypeKind::Real) d = static_cast<double>(static_cast<float>(d));
    r.value = Value::floating(d);
  };
  const Value& a = *args[0];
  const bool timeKinds = a.kind == Value::Kind::Time || a.kind == Value::Kind::TimeOfDay ||
                         a.kind == Value::Kind::DateAndTime || a.kind == Value::Kind::Date;
  switch (f.op) {
    case BuiltinOp::Negate:
      if (a.kind == Value::Kind::Real) realResult(-a.real);
      else if (a.kind == Value::Kind::Time) timeResult(-a.integer);
      else integerResult(-a.integer);
      return r;
    case BuiltinOp::Not:
      if (resultType->kind == TypeKind::Bool) r.value = Value::boolean(a.integer == 0);
      else integerResult(wrapTo(~a.integer, resultType->isLiteral() ? resultType : resultType));
      if (resultType->isLiteral()) r.value.reset();  // NOT of an untyped integer has no width
      return r;
    case BuiltinOp::Convert:
      if (resultType->isReal()) realResult(asReal(a));
      else if (a.kind == Value::Kind::Real) return r;  // rounding belongs to the library
      else if (resultType->kind == TypeKind::Bool) r.value = Value::boolean(a.integer != 0);
      else integerResult(a.integer);
      return r;
    default:
      break;
  }
  if (args.size() < 2) return r;
  const Value& b = *args[1];
  if (a.kind == Value::Kind::String || a.kind == Value::Kind::WString) {
    const int c = compare(a, b);
    switch (f.op) {
      case BuiltinOp::Eq: r.value = Value::boolean(c == 0); break;
      case BuiltinOp::Ne: r.value = Value::boolean(c != 0); break;
      case BuiltinOp::Lt: r.value = Value::boolean(c < 0); break;
      case BuiltinOp::Le: r.value = Value::boolean(c <= 0); break;
      case BuiltinOp::Gt: r.value = Value::boolean(c > 0); break;
      case BuiltinOp::Ge: r.value = Value::boolean(c >= 0); break;
      default: break;
    }
    return r;
  }
  switch (f.op) {
    case BuiltinOp::Eq: r.value = Value::boolean(compare(a, b) == 0); return r;
    case BuiltinOp::Ne: r.value = Value::boolean(compare(a, b) != 0); return r;
    case BuiltinOp::Lt: r.value = Value::boolean(compare(a, b) < 0); return r;
    case BuiltinOp::Le: r.value = Value::boolean(compare(a, b) <= 0); return r;
    case BuiltinOp::Gt: r.value = Value::boolean(compare(a, b) > 0); return r;
    case BuiltinOp::Ge: r.value = Value::boolean(compare(a, b) >= 0); return r;
    default: break;
  }
  if (timeKinds) {
    Int128 x = a.integer;
    Int128 y = b.integer;
    if (a.kind == Value::Kind::Date) x *= Int128{86400000000};
    if (b.kind == Value::Kind::Date) y *= Int128{86400000000};
    switch (f.op) {
      case BuiltinOp::Add: timeResult(x + y); return r;
      case BuiltinOp::Sub: timeResult(x - y); return r;
      case BuiltinOp::Mul:
        if (b.kind == Value::Kind::Real) timeResult(static_cast<Int128>(std::llround(static_cast<double>(x) * b.real)));
        else timeResult(x * y);
        return r;
      case BuiltinOp::Div:
        if ((b.kind == Value::Kind::Real && b.real == 0) || (b.kind != Value::Kind::Real && y == 0)) {
          r.error = "division by zero";
          return r;
        }
        if (b.kind == Value::Kind::Real) timeResult(static_cast<Int128>(std::llround(static_cast<double>(x) / b.real)));
        else timeResult(x / y);
        return r;
      default: return r;
    }
  }
  if (f.op == BuiltinOp::Expt) {
    realResult(std::pow(asReal(a), asReal(b)));
    if (!std::isfinite(r.value->real)) r.value.reset();
    return r;
  }
  if (real) {
    const double x = asReal(a);
    const double y = asReal(b);
    switch (f.op) {
      case BuiltinOp::Add: realResult(x + y); break;
      case BuiltinOp::Sub: realResult(x - y); break;
      case BuiltinOp::Mul: realResult(x * y); break;
      case BuiltinOp::Div:
        if (y == 0) {
          r.error = "division by zero";
          return r;
        }
        realResult(x / y);
        break;
      default: return r;
    }
    if (!std::isfinite(r.value->real)) r.value.reset();
    return r;
  }
  const Int128 x = a.integer;
  const Int128 y = b.integer;
  // Untyped constants are exact; keep them far from the edge of Int128.
  constexpr Int128 kLimit = Int128{1} << 100;
  switch (f.op) {
    case BuiltinOp::Add: integerResult(x + y); break;
    case BuiltinOp::Sub: integerResult(x - y); break;
    case BuiltinOp::Mul:
      if ((x != 0 && (x > kLimit || x < -kLimit || y > kLimit / (x < 0 ? -x : x) || y < -kLimit / (x < 0 ? -x : x)))) {
        if (resultType->isLiteral()) return r;
        const UInt128 p = static_cast<UInt128>(wrapTo(x, resultType)) *
                                    static_cast<UInt128>(wrapTo(y, resultType));
        integerResult(static_cast<Int128>(p));
        break;
      }
      integerResult(x * y);
      break;
    case BuiltinOp::Div:
    case BuiltinOp::Mod:
      if (y == 0) {
        r.error = f.op == BuiltinOp::Div ? "division by zero" : "MOD by zero";
        return r;
      }
      integerResult(f.op == BuiltinOp::Div ? x / y : x % y);
      break;
    case BuiltinOp::And:
      if (resultType->kind == TypeKind::Bool) r.value = Value::boolean(x && y);
      else integerResult(x & y);
      break;
    case BuiltinOp::Or:
      if (resultType->kind == TypeKind::Bool) r.value = Value::boolean(x || y);
      else integerResult(x | y);
      break;
    case BuiltinOp::Xor:
      if (resultType->kind == TypeKind::Bool) r.value = Value::boolean((x != 0) != (y != 0));
      else integerResult(x ^ y);
      break;
    default: break;
  }
  if (r.value && resultType->isLiteral() && (r.value->integer > kLimit || r.value->integer < -kLimit)) r.value.reset();
  return r;
}

}  // namespace kivo::stc
