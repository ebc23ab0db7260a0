#include <kivo/vm/TracePoint.h>

#include <kivo/vm/DataType.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>

#include <Pt/System/Clock.h>

#include "base/ScalarType.h"

#include <locale>
#include <sstream>

namespace kivo::vm {

namespace {

bool endsName(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class T>
std::string format(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << +value;  // bytes print as numbers, not characters
  return out.str();
}

// The text of n bytes of a variable of type code; empty for types without
// a text form or a value narrower than its type.
std::string formatValue(int type, const unsigned char* bytes, std::size_t n) {
  if (static_cast<DataType>(type) == DataType::BOOL) return n >= 1 ? (bytes[0] != 0 ? "1" : "0") : "";
  std::string text;
  visitNumeric(type, [&](auto zero) {
    using T = decltype(zero);
    if (n >= sizeof(T)) text = format(loadValue<T>(bytes));
  });
  return text;
}

}  // namespace

TracePoint::TracePoint(const std::string& function, int line, const std::string& op1, int op,
                       const std::string& op2, const std::string& message, int cycle)
    : BreakPoint(function, line, op1, op, op2), message_(message), cycle_(cycle) {}

TracePoint::TracePoint(const TracePoint& other) = default;
TracePoint& TracePoint::operator=(const TracePoint& other) = default;
TracePoint::~TracePoint() = default;

void TracePoint::init(DebuggerContext& context) {
  prepared_.clear();
  symbols_.clear();
  // A name ends at white space or at the end of the message; one cut short
  // by the next "$" is dropped.
  std::vector<std::string> names;
  bool inName = false;
  for (char c : message_) {
    if (c == '$') {
      if (inName) names.back().clear();
      prepared_ += '$';
      prepared_ += toString(names.size());
      names.emplace_back();
      inName = true;
    } else if (inName && endsName(c)) {
      prepared_ += c;
      inName = false;
    } else if (inName) {
      names.back() += c;
    } else {
      prepared_ += c;
    }
  }
  // Every placeholder keeps its place: one that does not resolve prints as
  // empty text and the later ones still get their own values.
  symbols_.reserve(names.size());
  for (const std::string& name : names)
    symbols_.push_back(name.empty() ? nullptr : context.findSymbol(name));
}

bool TracePoint::update() { return update(Pt::System::Clock::getSystemTicks() / 1000); }

bool TracePoint::update(std::int64_t nowMs) {
  if (cycle_ == 0) return true;
  if (fired_ && nowMs - lastTime_ <= cycle_) return false;
  fired_ = true;
  lastTime_ = nowMs;
  return true;
}

std::string TracePoint::getMessage(DebuggerContext& context) const {
  bool anyResolved = false;
  for (const Symbol* s : symbols_) anyResolved = anyResolved || s != nullptr;
  if (!anyResolved) return message_;

  // Literal text holds no "$": every "$" of the prepared template is a marker.
  std::string text;
  text.reserve(prepared_.size() + 16 * symbols_.size());
  for (std::size_t i = 0; i < prepared_.size();) {
    if (prepared_[i] != '$') {
      text += prepared_[i++];
      continue;
    }
    std::size_t k = 0;
    for (++i; i < prepared_.size() && prepared_[i] >= '0' && prepared_[i] <= '9'; ++i)
      k = k * 10 + static_cast<std::size_t>(prepared_[i] - '0');
    if (k < symbols_.size()) text += readSymbolValue(symbols_[k], context);
  }
  return text;
}

std::string TracePoint::toString(std::uint64_t value) { return format(value); }

std::string TracePoint::readSymbolValue(const Symbol* symbol, DebuggerContext& context) {
  SymbolManager* manager = context.symbolManager();
  if (symbol == nullptr || manager == nullptr) return {};
  const std::size_t size = symbol->size();
  std::vector<unsigned char> bytes(size);
  if (size == 0 || manager->read(*symbol, bytes.data(), size, false, 0) < size) return {};
  return formatValue(symbol->dataType(), bytes.data(), size);
}

}  // namespace kivo::vm
