#include <kivo/dap/Requests.h>

#include <kivo/vm/debugger/Protocol.h>

#include <cctype>
#include <utility>

namespace kivo::dap {

namespace {

using vm::debugger::Operator;

bool pathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '[' || c == ']' || c == ',';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isPath(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s.front())) || s.front() == '_' || s.front() == '.'))
    return false;
  for (char c : s)
    if (!pathChar(c)) return false;
  return true;
}

bool isNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  bool dot = false, exponent = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) continue;
    if (c == '.' && !dot && !exponent) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && !exponent && i + 1 < s.size()) {
      exponent = true;
      if (s[i + 1] == '+' || s[i + 1] == '-') ++i;
    } else {
      return false;
    }
  }
  return true;
}

constexpr const char* kSubset =
    "the runtime tests one comparison of a variable with a number or another variable, "
    "such as Main.cnt >= 5 (operators = == <> != > < >= <=)";

}  // namespace

Condition parseCondition(std::string_view text) {
  const std::string_view whole = trim(text);
  // The operator is the first character that is no part of a path.
  std::size_t at = 0;
  while (at < whole.size() && pathChar(whole[at])) ++at;
  const std::string_view left = trim(whole.substr(0, at));
  std::string_view rest = trim(whole.substr(at));
  static const std::pair<std::string_view, Operator> kOps[] = {
      {">=", Operator::GreaterOrEqual}, {"<=", Operator::LessOrEqual}, {"<>", Operator::NotEqual},
      {"!=", Operator::NotEqual},       {"==", Operator::Equal},       {"=", Operator::Equal},
      {">", Operator::Greater},         {"<", Operator::Less}};
  const std::pair<std::string_view, Operator>* found = nullptr;
  for (const auto& op : kOps)
    if (rest.substr(0, op.first.size()) == op.first) {
      found = &op;
      break;
    }
  if (!isPath(left) || found == nullptr)
    throw RequestError("condition '" + std::string(whole) + "' is not one the runtime can test: " + kSubset);
  const std::string_view right = trim(rest.substr(found->first.size()));
  if (!(isNumber(right) || isPath(right)))
    throw RequestError("condition '" + std::string(whole) + "' is not one the runtime can test: " + kSubset);
  // Words such as AND or MOD end up inside a path or the operand and are
  // caught above; a bare keyword standing for a path is refused here.
  return Condition{std::string(left), static_cast<std::int32_t>(found->second), std::string(right)};
}

std::string logTemplate(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '$')
      throw RequestError("a logpoint message cannot hold '$': the runtime takes it for the start of a variable name");
    if (c == '}') throw RequestError("'}' without '{' in the logpoint message");
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    const std::size_t close = message.find('}', i + 1);
    if (close == std::string_view::npos) throw RequestError("'{' without '}' in the logpoint message");
    const std::string_view path = trim(message.substr(i + 1, close - i - 1));
    if (!isPath(path))
      throw RequestError("{" + std::string(message.substr(i + 1, close - i - 1)) +
                         "} in the logpoint message is not a variable path");
    if (close + 1 < message.size() && message[close + 1] != ' ' && message[close + 1] != '\t' &&
        message[close + 1] != '\n')
      throw RequestError("{" + std::string(path) +
                         "} in the logpoint message must be followed by a blank or the end of the message: "
                         "the runtime ends a variable name only there");
    out += '$';
    out += path;
    i = close;
  }
  return out;
}

std::vector<Frame> framesOf(std::string_view stack, const std::string& function, std::int32_t line) {
  struct Entry {
    std::string pou;
    std::int32_t calledAt = 0;
  };
  std::vector<Entry> entries;
  while (!stack.empty()) {
    const std::size_t eol = stack.find('\n');
    const std::string_view text = stack.substr(0, eol);
    stack = eol == std::string_view::npos ? std::string_view{} : stack.substr(eol + 1);
    if (text.empty()) continue;
    const std::size_t semicolon = text.find(';');
    Entry e;
    e.pou = std::string(text.substr(0, semicolon));
    if (semicolon != std::string_view::npos) {
      std::int32_t n = 0;
      bool digits = semicolon + 1 < text.size();
      for (char c : text.substr(semicolon + 1)) {
        if (c < '0' || c > '9' || n > 100000000) {
          digits = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      if (digits) e.calledAt = n;
    }
    entries.push_back(std::move(e));
  }
  std::vector<Frame> frames;
  for (std::size_t i = entries.size(); i-- > 0;) {
    Frame f{entries[i].pou, 0};
    if (i + 1 == entries.size()) {
      if (entries[i].pou == function) f.line = line;
    } else {
      f.line = entries[i + 1].calledAt;
    }
    frames.push_back(std::move(f));
  }
  if (frames.empty() && !function.empty()) frames.push_back({function, line});
  return frames;
}

}  // namespace kivo::dap
