#include "syntax/Lexer.h"

#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Type.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kivo::stc::syntax {

std::string_view spelling(Tok kind) {
  switch (kind) {
    case Tok::End: return "end of file";
    case Tok::Error: return "invalid text";
    case Tok::Identifier: return "identifier";
    case Tok::Integer: return "integer";
    case Tok::Real: return "real number";
    case Tok::String: return "string";
    case Tok::WString: return "wide string";
    case Tok::Duration: return "duration";
    case Tok::Date: return "date";
    case Tok::TimeOfDay: return "time of day";
    case Tok::DateAndTime: return "date and time";
    case Tok::DirectAddress: return "direct address";
    case Tok::Assign: return "':='";
    case Tok::Arrow: return "'=>'";
    case Tok::Colon: return "':'";
    case Tok::Semicolon: return "';'";
    case Tok::Comma: return "','";
    case Tok::Dot: return "'.'";
    case Tok::DotDot: return "'..'";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::LBracket: return "'['";
    case Tok::RBracket: return "']'";
    case Tok::Hash: return "'#'";
    case Tok::Plus: return "'+'";
    case Tok::Minus: return "'-'";
    case Tok::Star: return "'*'";
    case Tok::Power: return "'**'";
    case Tok::Slash: return "'/'";
    case Tok::Amp: return "'&'";
    case Tok::Eq: return "'='";
    case Tok::Ne: return "'<>'";
    case Tok::Lt: return "'<'";
    case Tok::Le: return "'<='";
    case Tok::Gt: return "'>'";
    case Tok::Ge: return "'>='";
#define KIVO_STC_KW(k) \
  case Tok::kw_##k:    \
    return #k;
      KIVO_STC_KEYWORDS(KIVO_STC_KW)
#undef KIVO_STC_KW
  }
  return "?";
}

namespace {

struct Keyword {
  std::string_view text;
  Tok kind;
};

constexpr std::array kKeywords = {
#define KIVO_STC_KW(k) Keyword{#k, Tok::kw_##k},
    KIVO_STC_KEYWORDS(KIVO_STC_KW)
#undef KIVO_STC_KW
};

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

constexpr Int128 kMaxLiteral = (Int128{1} << 64) - 1;
constexpr Int128 kMaxMicros = (Int128{1} << 63) - 1;

class Lexer {
 public:
  Lexer(std::string_view text, std::uint32_t file, Diagnostics& diagnostics)
      : text_(text), file_(file), diagnostics_(diagnostics) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    while (true) {
      skipBlanks();
      Token t;
      t.begin = static_cast<std::uint32_t>(pos_);
      if (pos_ >= text_.size()) {
        t.kind = Tok::End;
        t.end = t.begin;
        t.value.integer = truncated_ ? 1 : 0;  // the parser does not report the missing rest again
        tokens.push_back(std::move(t));
        return tokens;
      }
      lexOne(t);
      t.end = static_cast<std::uint32_t>(pos_);
      tokens.push_back(std::move(t));
    }
  }

 private:
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void error(std::size_t begin, std::size_t end, std::string message) {
    SourceRange r{{file_, static_cast<std::uint32_t>(begin)}, {file_, static_cast<std::uint32_t>(end)}};
    diagnostics_.error(r, std::move(message));
  }

  void skipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if ((c == '(' && peek(1) == '*') || (c == '/' && peek(1) == '*')) {
        skipComment(c == '(' ? ')' : '/');
      } else if (c == '{') {
        const std::size_t begin = pos_;
        const std::size_t close = text_.find('}', pos_);
        if (close == std::string_view::npos) {
          error(begin, begin + 1, "unterminated pragma");
          truncated_ = true;
          pos_ = text_.size();
        } else {
          pos_ = close + 1;
        }
      } else {
        return;
      }
    }
  }

  // Comments nest with their own kind: (* (* *) *) and /* /* */ */.
  void skipComment(char closer) {
    const char opener = closer == ')' ? '(' : '/';
    const std::size_t begin = pos_;
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      if (text_[pos_] == opener && peek(1) == '*') {
        ++depth;
        pos_ += 2;
      } else if (text_[pos_] == '*' && peek(1) == closer) {
        pos_ += 2;
        if (--depth == 0) return;
      } else {
        ++pos_;
      }
    }
    error(begin, begin + 2, "unterminated comment");
    truncated_ = true;
  }

  void lexOne(Token& t) {
    const char c = text_[pos_];
    if (isIdentStart(c)) return lexWord(t);
    if (isDigit(c)) return lexNumber(t);
    switch (c) {
      case '\'': return lexString(t, false);
      case '"': return lexString(t, true);
      case '%': return lexDirectAddress(t);
      case ':':
        ++pos_;
        if (peek() == '=') {
          ++pos_;
          t.kind = Tok::Assign;
        } else {
          t.kind = Tok::Colon;
        }
        return;
      case '=':
        ++pos_;
        if (peek() == '>') {
          ++pos_;
          t.kind = Tok::Arrow;
        } else {
          t.kind = Tok::Eq;
        }
        return;
      case '<':
        ++pos_;
        if (peek() == '=') {
          ++pos_;
          t.kind = Tok::Le;
        } else if (peek() == '>') {
          ++pos_;
          t.kind = Tok::Ne;
        } else {
          t.kind = Tok::Lt;
        }
        return;
      case '>':
        ++pos_;
        if (peek() == '=') {
          ++pos_;
          t.kind = Tok::Ge;
        } else {
          t.kind = Tok::Gt;
        }
        return;
      case '*':
        ++pos_;
        if (peek() == '*') {
          ++pos_;
          t.kind = Tok::Power;
        } else {
          t.kind = Tok::Star;
        }
        return;
      case '.':
        ++pos_;
        if (peek() == '.') {
          ++pos_;
          t.kind = Tok::DotDot;
        } else {
          t.kind = Tok::Dot;
        }
        return;
      case ';': ++pos_; t.kind = Tok::Semicolon; return;
      case ',': ++pos_; t.kind = Tok::Comma; return;
      case '(': ++pos_; t.kind = Tok::LParen; return;
      case ')': ++pos_; t.kind = Tok::RParen; return;
      case '[': ++pos_; t.kind = Tok::LBracket; return;
      case ']': ++pos_; t.kind = Tok::RBracket; return;
      case '#': ++pos_; t.kind = Tok::Hash; return;
      case '+': ++pos_; t.kind = Tok::Plus; return;
      case '-': ++pos_; t.kind = Tok::Minus; return;
      case '/': ++pos_; t.kind = Tok::Slash; return;
      case '&': ++pos_; t.kind = Tok::Amp; return;
      default: break;
    }
    // A run of characters that start no token is one mistake.
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (isIdentChar(d) || d == ' ' || d == '\t' || d == '\n' || d == '\r' || std::string_view(":=<>*.;,()[]#+-/&'\"%{").find(d) != std::string_view::npos) {
        break;
      }
      ++pos_;
    }
    const auto u = static_cast<unsigned char>(c);
    std::string shown;
    if (u >= 0x21 && u < 0x7f) {
      shown = std::string("'") + c + "'";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown = std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
    }
    error(begin, pos_, "unexpected character " + shown);
    t.kind = Tok::Error;
  }

  void lexWord(Token& t) {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
    const std::string word = canonicalName(text_.substr(begin, pos_ - begin));
    if (peek() == '#') {
      if (word == "T" || word == "TIME" || word == "LTIME") return lexDuration(t, begin);
      if (word == "D" || word == "DATE") return lexDateTime(t, begin, Tok::Date);
      if (word == "TOD" || word == "TIME_OF_DAY") return lexDateTime(t, begin, Tok::TimeOfDay);
      if (word == "DT" || word == "DATE_AND_TIME") return lexDateTime(t, begin, Tok::DateAndTime);
    }
    t.kind = Tok::Identifier;
    for (const Keyword& k : kKeywords) {
      if (k.text == word) {
        t.kind = k.kind;
        break;
      }
    }
  }

  // Digits with single underscores between them, in `base`; answers false on overflow.
  bool digits(int base, Int128& value, std::size_t& count) {
    bool overflow = false;
    count = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '_') {
        ++pos_;
        continue;
      }
      const int d = digitValue(c);
      if (d >= base) break;
      ++pos_;
      ++count;
      if (!overflow) {
        value = value * base + d;
        if (value > kMaxLiteral) overflow = true;
      }
    }
    return !overflow;
  }

  void lexNumber(Token& t) {
    const std::size_t begin = pos_;
    Int128 value = 0;
    std::size_t count = 0;
    bool fits = digits(10, value, count);
    if (peek() == '#') {
      const Int128 base = value;
      ++pos_;
      if (base != 2 && base != 8 && base != 16) {
        while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
        error(begin, pos_, "integer base must be 2, 8 or 16");
        t.kind = Tok::Error;
        return;
      }
      value = 0;
      fits = digits(static_cast<int>(base), value, count);
      if (count == 0 || (pos_ < text_.size() && isIdentChar(text_[pos_]))) {
        while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
        error(begin, pos_, "invalid digit in base-" + std::to_string(static_cast<int>(base)) + " literal");
        t.kind = Tok::Error;
        return;
      }
    } else {
      const bool fraction = peek() == '.' && isDigit(peek(1));
      const bool exponent = (peek() == 'e' || peek() == 'E') &&
                            (isDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))));
      if (fraction || exponent) return lexReal(t, begin);
    }
    if (pos_ < text_.size() && isIdentChar(text_[pos_])) {
      while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
      error(begin, pos_, "invalid numeric literal");
      t.kind = Tok::Error;
      return;
    }
    if (!fits) {
      error(begin, pos_, "integer literal is too large");
      value = 0;
    }
    t.kind = Tok::Integer;
    t.value = Value::integral(value);
  }

  void lexReal(Token& t, std::size_t begin) {
    if (peek() == '.') {
      ++pos_;
      while (pos_ < text_.size() && (isDigit(text_[pos_]) || text_[pos_] == '_')) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    std::string digitsOnly;
    for (char c : text_.substr(begin, pos_ - begin)) {
      if (c != '_') digitsOnly += c;
    }
    t.kind = Tok::Real;
    const double d = std::strtod(digitsOnly.c_str(), nullptr);
    if (!std::isfinite(d)) {
      error(begin, pos_, "real literal is out of range");
      t.value = Value::floating(0);
      return;
    }
    t.value = Value::floating(d);
  }

  void lexString(Token& t, bool wide) {
    const std::size_t begin = pos_;
    const char quote = text_[pos_++];
    std::string bytes;
    bool bad = false;
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') {
        error(begin, begin + 1, "unterminated string literal");
        t.kind = Tok::Error;
        return;
      }
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '$') {
        bytes += c;
        ++pos_;
        continue;
      }
      const std::size_t escape = pos_++;
      const char e = peek();
      switch (e) {
        case '$': bytes += '$'; ++pos_; continue;
        case '\'': bytes += '\''; ++pos_; continue;
        case '"': bytes += '"'; ++pos_; continue;
        case 'L': case 'l': bytes += '\n'; ++pos_; continue;
        case 'N': case 'n': bytes += '\n'; ++pos_; continue;
        case 'P': case 'p': bytes += '\f'; ++pos_; continue;
        case 'R': case 'r': bytes += '\r'; ++pos_; continue;
        case 'T': case 't': bytes += '\t'; ++pos_; continue;
        default: break;
      }
      const int width = wide ? 4 : 2;
      unsigned code = 0;
      int n = 0;
      while (n < width && digitValue(peek()) < 16) {
        code = code * 16 + static_cast<unsigned>(digitValue(peek()));
        ++pos_;
        ++n;
      }
      if (n != width) {
        if (!bad) error(escape, pos_ + (n == 0 && pos_ < text_.size() ? 1 : 0), "invalid escape sequence in string literal");
        bad = true;
        continue;
      }
      if (wide) {
        appendUtf8(bytes, code);
      } else {
        bytes += static_cast<char>(code);
      }
    }
    if (!wide) {
      t.kind = Tok::String;
      t.value.kind = Value::Kind::String;
      t.value.text = std::move(bytes);
      return;
    }
    t.kind = Tok::WString;
    t.value.kind = Value::Kind::WString;
    if (!decodeUtf8(bytes, t.value.wtext) && !bad) error(begin, pos_, "wide string literal is not valid UTF-8");
  }

  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  static bool decodeUtf8(const std::string& in, std::u16string& out) {
    for (std::size_t i = 0; i < in.size();) {
      const auto b = static_cast<unsigned char>(in[i]);
      unsigned code = 0;
      int extra = 0;
      if (b < 0x80) {
        code = b;
      } else if ((b & 0xE0) == 0xC0) {
        code = b & 0x1F;
        extra = 1;
      } else if ((b & 0xF0) == 0xE0) {
        code = b & 0x0F;
        extra = 2;
      } else if ((b & 0xF8) == 0xF0) {
        code = b & 0x07;
        extra = 3;
      } else {
        return false;
      }
      if (i + static_cast<std::size_t>(extra) >= in.size() && extra > 0) return false;
      for (int k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(in[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        code = (code << 6) | (c & 0x3F);
      }
      i += static_cast<std::size_t>(extra) + 1;
      if (code >= 0x10000) {
        if (code > 0x10FFFF) return false;
        code -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code >> 10));
        out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
      } else {
        out += static_cast<char16_t>(code);
      }
    }
    return true;
  }

  void lexDirectAddress(Token& t) {
    const std::size_t begin = pos_++;
    while (pos_ < text_.size() && (isIdentChar(text_[pos_]) || (text_[pos_] == '.' && isDigit(peek(1))))) ++pos_;
    t.kind = Tok::DirectAddress;
    t.value.kind = Value::Kind::String;
    t.value.text = std::string(text_.substr(begin, pos_ - begin));
  }

  // T#1d2h3m4s5ms6us7ns, fractions allowed on the last unit, TIME#-5s.
  void lexDuration(Token& t, std::size_t begin) {
    ++pos_;  // '#'
    bool negative = false;
    if (peek() == '-' || peek() == '+') negative = text_[pos_++] == '-';
    const std::size_t body = pos_;
    while (pos_ < text_.size() && (isIdentChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    t.kind = Tok::Duration;
    t.value = Value::ofKind(Value::Kind::Time, 0);
    Int128 micros = 0;
    if (!parseDuration(text_.substr(body, pos_ - body), micros)) {
      error(begin, pos_, "invalid duration literal");
      return;
    }
    if (micros > kMaxMicros) {
      error(begin, pos_, "duration literal is out of range");
      return;
    }
    t.value.integer = negative ? -micros : micros;
  }

  static bool parseDuration(std::string_view s, Int128& micros) {
    struct Unit {
      std::string_view name;
      Int128 micros;  // in nanoseconds below, to keep ns exact
    };
    static constexpr std::array<Unit, 7> kUnits = {
        Unit{"MS", 1000000}, Unit{"US", 1000}, Unit{"NS", 1}, Unit{"D", Int128{86400} * 1000000000},
        Unit{"H", Int128{3600} * 1000000000}, Unit{"M", Int128{60} * 1000000000}, Unit{"S", 1000000000}};
    Int128 nanos = 0;
    std::size_t i = 0;
    int lastUnit = -1;
    bool any = false;
    auto order = [](std::string_view u) {
      static constexpr std::array<std::string_view, 7> kOrder = {"D", "H", "M", "S", "MS", "US", "NS"};
      for (int k = 0; k < 7; ++k) {
        if (kOrder[static_cast<std::size_t>(k)] == u) return k;
      }
      return -1;
    };
    while (i < s.size()) {
      if (s[i] == '_') {
        ++i;
        continue;
      }
      if (!isDigit(s[i])) return false;
      Int128 whole = 0;
      while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) {
        if (s[i] != '_') whole = whole * 10 + (s[i] - '0');
        if (whole > kMaxLiteral) return false;
        ++i;
      }
      Int128 fraction = 0;
      Int128 scale = 1;
      bool hasFraction = false;
      if (i < s.size() && s[i] == '.') {
        hasFraction = true;
        ++i;
        while (i < s.size() && isDigit(s[i])) {
          if (scale < Int128{1000000000000000000}) {
            fraction = fraction * 10 + (s[i] - '0');
            scale *= 10;
          }
          ++i;
        }
      }
      std::size_t u = i;
      while (u < s.size() && ((s[u] >= 'a' && s[u] <= 'z') || (s[u] >= 'A' && s[u] <= 'Z'))) ++u;
      const std::string unit = canonicalName(s.substr(i, u - i));
      const Unit* found = nullptr;
      for (const Unit& k : kUnits) {
        if (k.name == unit) found = &k;
      }
      if (!found) return false;
      const int rank = order(unit);
      if (rank <= lastUnit) return false;
      lastUnit = rank;
      nanos += whole * found->micros + fraction * found->micros / scale;
      if (nanos > kMaxMicros * 1000) return false;
      any = true;
      i = u;
      if (hasFraction && i < s.size()) return false;  // only the last unit may have a fraction
    }
    micros = (nanos + 500) / 1000;
    return any;
  }

  void lexDateTime(Token& t, std::size_t begin, Tok kind) {
    ++pos_;  // '#'
    const std::size_t body = pos_;
    while (pos_ < text_.size() && (isDigit(text_[pos_]) || text_[pos_] == '-' || text_[pos_] == ':' ||
                                   text_[pos_] == '.' || text_[pos_] == '_')) {
      if (text_[pos_] == '.' && !isDigit(peek(1))) break;
      ++pos_;
    }
    const std::string_view s = text_.substr(body, pos_ - body);
    t.kind = kind;
    Int128 value = 0;
    bool ok = false;
    const char* what = "date";
    if (kind == Tok::Date) {
      ok = parseDate(s, value);
      t.value = Value::ofKind(Value::Kind::Date, value);
    } else if (kind == Tok::TimeOfDay) {
      what = "time of day";
      ok = parseTimeOfDay(s, value);
      t.value = Value::ofKind(Value::Kind::TimeOfDay, value);
    } else {
      what = "date and time";
      // yyyy-mm-dd-hh:mm:ss: the date ends at the third '-'
      std::size_t dash = 0;
      int dashes = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-' && ++dashes == 3) {
          dash = i;
          break;
        }
      }
      Int128 days = 0;
      Int128 tod = 0;
      ok = dashes == 3 && parseDate(s.substr(0, dash), days) && parseTimeOfDay(s.substr(dash + 1), tod);
      value = days * Int128{86400000000} + tod;
      t.value = Value::ofKind(Value::Kind::DateAndTime, value);
    }
    if (!ok || (pos_ < text_.size() && isIdentChar(text_[pos_]))) {
      while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
      error(begin, pos_, std::string("invalid ") + what + " literal");
      t.value.integer = 0;
    }
  }

  // Reads an unsigned decimal field of 1..max digits.
  static bool field(std::string_view s, std::size_t& i, int maxDigits, long& out) {
    out = 0;
    int n = 0;
    while (i < s.size() && isDigit(s[i]) && n < maxDigits) {
      out = out * 10 + (s[i++] - '0');
      ++n;
    }
    return n > 0;
  }

  static bool parseDate(std::string_view s, Int128& days) {
    std::size_t i = 0;
    long y = 0, m = 0, d = 0;
    if (!field(s, i, 4, y) || i >= s.size() || s[i++] != '-') return false;
    if (!field(s, i, 2, m) || i >= s.size() || s[i++] != '-') return false;
    if (!field(s, i, 2, d) || i != s.size()) return false;
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                          std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok() || y < 1970) return false;
    days = std::chrono::sys_days(ymd).time_since_epoch().count();
    return true;
  }

  static bool parseTimeOfDay(std::string_view s, Int128& micros) {
    std::size_t i = 0;
    long h = 0, m = 0, sec = 0;
    if (!field(s, i, 2, h) || i >= s.size() || s[i++] != ':') return false;
    if (!field(s, i, 2, m)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!field(s, i, 2, sec)) return false;
    }
    Int128 fraction = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      Int128 scale = 100000;
      const std::size_t start = i;
      while (i < s.size() && isDigit(s[i])) {
        fraction += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return false;
    }
    if (i != s.size() || h > 23 || m > 59 || sec > 59) return false;
    micros = ((Int128{h} * 60 + m) * 60 + sec) * 1000000 + fraction;
    return true;
  }

  std::string_view text_;
  std::uint32_t file_;
  Diagnostics& diagnostics_;
  std::size_t pos_ = 0;
  bool truncated_ = false;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text, std::uint32_t file, Diagnostics& diagnostics) {
  return Lexer(text, file, diagnostics).run();
}

}  // namespace kivo::stc::syntax
