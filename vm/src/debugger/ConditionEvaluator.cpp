#include "debugger/ConditionEvaluator.h"

#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VMContext.h>

#include "base/ScalarType.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

namespace kivo::vm {

namespace {

bool isLiteral(const std::string& operand) {
  const char c = operand.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-';
}

// Reads the whole literal as T in the C locale; false when it is not one.
template <class T>
bool parse(const std::string& text, T& value) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  if constexpr (std::is_floating_point_v<T>) {
    in >> value;
  } else if constexpr (std::is_signed_v<T>) {
    long long wide = 0;
    in >> wide;
    if (!in || wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) return false;
    value = static_cast<T>(wide);
  } else {
    // Streams wrap "-1" to the largest value; a sign has no place here.
    if (text.front() == '-') return false;
    unsigned long long wide = 0;
    in >> wide;
    if (!in || wide > std::numeric_limits<T>::max()) return false;
    value = static_cast<T>(wide);
  }
  if (!in) return false;
  in >> std::ws;
  return in.eof();
}

template <class T>
void convert(const std::string& text, std::vector<unsigned char>& out) {
  T value{};
  if (!parse(text, value)) value = T{};
  std::memcpy(out.data(), &value, std::min(sizeof value, out.size()));
}

void convertLiteral(int type, const std::string& text, std::vector<unsigned char>& out) {
  if (static_cast<DataType>(type) == DataType::BOOL) {
    unsigned char b = 0;
    if (parse(text, b) && b <= 1) out[0] = b;
    return;
  }
  visitNumeric(type, [&](auto zero) { convert<decltype(zero)>(text, out); });
}

template <class T>
int compareAs(const unsigned char* a, const unsigned char* b) {
  const T x = loadValue<T>(a);
  const T y = loadValue<T>(b);
  if (x < y) return -1;
  if (y < x) return 1;
  return x == y ? 0 : 2;  // 2: unordered (a NaN)
}

// -1, 0 or 1 as a is less than, equal to or greater than b as values of the
// data type (TIME as its signed microseconds); 2 when they are unordered.
// Types without a numeric order, and values narrower than their type,
// compare byte by byte from the lowest address.
int compareValues(int type, const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  const std::size_t n = a.size();
  if (static_cast<DataType>(type) == DataType::TIME && n >= 8) return compareAs<std::int64_t>(a.data(), b.data());
  int result = 0;
  bool typed = false;
  visitNumeric(type, [&](auto zero) {
    using T = decltype(zero);
    typed = n >= sizeof(T);
    if (typed) result = compareAs<T>(a.data(), b.data());
  });
  if (typed) return result;
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool apply(int op, int type, const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  switch (op) {
    case BreakPoint::kEqual: return a == b;
    case BreakPoint::kNotEqual: return a != b;
    default: break;
  }
  const int c = compareValues(type, a, b);
  switch (op) {
    case BreakPoint::kGreater: return c == 1;
    case BreakPoint::kLess: return c == -1;
    case BreakPoint::kGreaterEqual: return c == 1 || c == 0;
    case BreakPoint::kLessEqual: return c == -1 || c == 0;
    default: return false;
  }
}

}  // namespace

const Symbol* ConditionEvaluator::lookup(const std::string& path, VMContext& context) {
  if (auto found = symbols_.find(path); found != symbols_.end()) return found->second;
  const Symbol* symbol = context.findSymbol(path);
  if (symbol != nullptr) symbols_.emplace(path, symbol);
  return symbol;
}

bool ConditionEvaluator::holds(const BreakPoint& point, VMContext& context) {
  if (point.unconditional()) return true;
  SymbolManager* manager = context.symbolManager();
  const Symbol* first = lookup(point.op1(), context);
  if (first == nullptr || manager == nullptr) return false;

  const std::size_t n = first->size();
  std::vector<unsigned char> value(n);
  if (manager->read(*first, value.data(), n, false, 0) < n) return false;

  const int type = first->dataType();
  if (isLiteral(point.op2())) {
    std::string key = std::to_string(type) + "#" + point.op2();
    auto cached = literals_.find(key);
    // Variables of one type may differ in size (STRING): a buffer made for
    // another size is made anew.
    if (cached == literals_.end() || cached->second.size() != n) {
      std::vector<unsigned char> literal(n, 0);
      if (n > 0) convertLiteral(type, point.op2(), literal);
      cached = literals_.insert_or_assign(std::move(key), std::move(literal)).first;
    }
    return apply(point.op(), type, value, cached->second);
  }
  const Symbol* second = lookup(point.op2(), context);
  if (second == nullptr || second->size() > n) return false;
  std::vector<unsigned char> other(n, 0);
  if (manager->read(*second, other.data(), n, false, 0) != second->size()) return false;
  return apply(point.op(), type, value, other);
}

void ConditionEvaluator::clear() {
  symbols_.clear();
  literals_.clear();
}

}  // namespace kivo::vm
