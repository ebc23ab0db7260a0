#include <kivo/imagegen/Json.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace kivo::imagegen {

namespace {

constexpr int kMaxDepth = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

JsonError::JsonError(int line, int column, const std::string& message)
    : std::runtime_error(std::to_string(line) + ":" + std::to_string(column) + ": " + message),
      line_(line),
      column_(column) {}

class JsonParser {
public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  JsonValue document() {
    skipSpace();
    JsonValue value = parseValue(0);
    skipSpace();
    if (pos_ < text_.size()) fail("unexpected text after the JSON value");
    return value;
  }

private:
  [[noreturn]] void fail(const std::string& message) const {
    throw JsonError(line_, column_, message);
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Columns count bytes, so a multi-byte character advances by its length.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }

  void expectChar(char c, const char* what) {
    if (atEnd() || peek() != c) fail(std::string("expected ") + what);
    advance();
  }

  JsonValue start(JsonValue::Kind kind) const {
    JsonValue v;
    v.kind_ = kind;
    v.line_ = line_;
    v.column_ = column_;
    return v;
  }

  JsonValue parseValue(int depth) {
    if (atEnd()) fail("expected a value, found the end of the text");
    switch (peek()) {
      case '{':
        return parseObject(depth + 1);
      case '[':
        return parseArray(depth + 1);
      case '"': {
        JsonValue v = start(JsonValue::Kind::String);
        v.text_ = parseString();
        return v;
      }
      case 't':
        return parseWord("true", JsonValue::Kind::Bool, true);
      case 'f':
        return parseWord("false", JsonValue::Kind::Bool, false);
      case 'n':
        return parseWord("null", JsonValue::Kind::Null, false);
      default:
        if (peek() == '-' || isDigit(peek())) return parseNumber();
        fail(std::string("unexpected character '") + peek() + "'");
    }
  }

  void enter(int depth) const {
    if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  JsonValue parseObject(int depth) {
    enter(depth);
    JsonValue v = start(JsonValue::Kind::Object);
    advance();
    skipSpace();
    if (!atEnd() && peek() == '}') {
      advance();
      return v;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') fail("expected a key string");
      const int keyLine = line_;
      const int keyColumn = column_;
      std::string key = parseString();
      for (const std::string& existing : v.keys_) {
        if (existing == key) throw JsonError(keyLine, keyColumn, "duplicate key \"" + key + "\"");
      }
      skipSpace();
      expectChar(':', "':' after the key");
      skipSpace();
      v.items_.push_back(parseValue(depth));
      v.keys_.push_back(std::move(key));
      skipSpace();
      if (atEnd()) fail("expected ',' or '}', found the end of the text");
      if (peek() == ',') {
        advance();
        continue;
      }
      expectChar('}', "',' or '}'");
      return v;
    }
  }

  JsonValue parseArray(int depth) {
    enter(depth);
    JsonValue v = start(JsonValue::Kind::Array);
    advance();
    skipSpace();
    if (!atEnd() && peek() == ']') {
      advance();
      return v;
    }
    for (;;) {
      skipSpace();
      v.items_.push_back(parseValue(depth));
      skipSpace();
      if (atEnd()) fail("expected ',' or ']', found the end of the text");
      if (peek() == ',') {
        advance();
        continue;
      }
      expectChar(']', "',' or ']'");
      return v;
    }
  }

  JsonValue parseWord(std::string_view word, JsonValue::Kind kind, bool value) {
    JsonValue v = start(kind);
    if (text_.substr(pos_, word.size()) != word) fail("unexpected word");
    for (std::size_t i = 0; i < word.size(); ++i) advance();
    v.boolean_ = value;
    return v;
  }

  JsonValue parseNumber() {
    JsonValue v = start(JsonValue::Kind::Number);
    const std::size_t begin = pos_;
    if (peek() == '-') advance();
    if (atEnd() || !isDigit(peek())) fail("expected a digit");
    if (peek() == '0') {
      advance();
      if (!atEnd() && isDigit(peek())) fail("leading zeros are not allowed");
    } else {
      while (!atEnd() && isDigit(peek())) advance();
    }
    if (!atEnd() && peek() == '.') {
      advance();
      if (atEnd() || !isDigit(peek())) fail("expected a digit after '.'");
      while (!atEnd() && isDigit(peek())) advance();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!atEnd() && (peek() == '+' || peek() == '-')) advance();
      if (atEnd() || !isDigit(peek())) fail("expected a digit in the exponent");
      while (!atEnd() && isDigit(peek())) advance();
    }
    v.text_ = std::string(text_.substr(begin, pos_ - begin));
    return v;
  }

  std::uint32_t parseHex4() {
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd() || hexValue(peek()) < 0) fail("expected four hex digits after \\u");
      cp = cp << 4 | static_cast<std::uint32_t>(hexValue(peek()));
      advance();
    }
    return cp;
  }

  void parseEscape(std::string& out) {
    advance();  // the backslash
    if (atEnd()) fail("unterminated string");
    const char c = peek();
    advance();
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail(std::string("unknown escape '\\") + c + "'");
    }
    std::uint32_t cp = parseHex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("high surrogate without a low surrogate");
      advance();
      advance();
      const std::uint32_t low = parseHex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without a low surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
  }

  // Copies one UTF-8 encoded character after checking that it is well formed.
  void parseUtf8(std::string& out) {
    const auto lead = static_cast<unsigned char>(peek());
    int length = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, min = 0x80, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, min = 0x800, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, min = 0x10000, cp = lead & 0x07u;
    } else {
      fail("invalid UTF-8 in string");
    }
    if (pos_ + static_cast<std::size_t>(length) > text_.size()) fail("invalid UTF-8 in string");
    for (int i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]);
      if ((next & 0xC0) != 0x80) fail("invalid UTF-8 in string");
      cp = cp << 6 | (next & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail("invalid UTF-8 in string");
    }
    out.append(text_.substr(pos_, static_cast<std::size_t>(length)));
    pos_ += static_cast<std::size_t>(length);
    ++column_;
  }

  std::string parseString() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (atEnd()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c == '\\') {
        parseEscape(out);
      } else if (c < 0x20) {
        fail("control character in string");
      } else if (c >= 0x80) {
        parseUtf8(out);
      } else {
        out.push_back(static_cast<char>(c));
        advance();
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

JsonValue parseJson(std::string_view text) { return JsonParser(text).document(); }

const char* JsonValue::kindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

void JsonValue::fail(const std::string& message) const { throw JsonError(line_, column_, message); }

void JsonValue::expect(Kind kind) const {
  if (kind_ == kind) return;
  JsonValue wanted;
  wanted.kind_ = kind;
  fail(std::string("expected ") + wanted.kindName() + ", found " + kindName());
}

bool JsonValue::boolean() const {
  expect(Kind::Bool);
  return boolean_;
}

const std::string& JsonValue::string() const {
  expect(Kind::String);
  return text_;
}

const std::vector<JsonValue>& JsonValue::items() const {
  expect(Kind::Array);
  return items_;
}

const std::vector<std::string>& JsonValue::keys() const {
  expect(Kind::Object);
  return keys_;
}

const std::vector<JsonValue>& JsonValue::values() const {
  expect(Kind::Object);
  return items_;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  expect(Kind::Object);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

std::uint64_t JsonValue::asUnsigned(std::uint64_t max) const {
  expect(Kind::Number);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  if (ec == std::errc() && end == text_.data() + text_.size() && value <= max) return value;
  fail("expected an integer from 0 to " + std::to_string(max) + ", found " + text_);
}

std::int64_t JsonValue::asSigned(std::int64_t min, std::int64_t max) const {
  expect(Kind::Number);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  if (ec == std::errc() && end == text_.data() + text_.size() && value >= min && value <= max) {
    return value;
  }
  fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
       ", found " + text_);
}

double JsonValue::asDouble() const {
  expect(Kind::Number);
  double value = 0;
  const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  if (ec != std::errc() || end != text_.data() + text_.size() || !std::isfinite(value)) {
    fail("number out of range: " + text_);
  }
  return value;
}

}  // namespace kivo::imagegen
