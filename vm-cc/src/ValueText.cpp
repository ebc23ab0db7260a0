#include <kivo/vm/ValueText.h>

#include "FormatNumber.h"
#include "ParseNumber.h"

#include <Pt/ConversionError.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kivo::vm {
namespace {

__extension__ typedef unsigned __int128 Wide;

enum class Kind { Bool, Signed, Unsigned, Real, String, WString, Time, Date, Tod, Dt, Raw };

constexpr std::array<char const*, 28> kTypeNames = {
    "",      "BOOL",   "SINT",    "INT",    "DINT",  "LINT",   "USINT",  "UINT",        "UDINT",        "ULINT",
    "REAL",  "LREAL",  "STRING",  "BYTE",   "WORD",  "DWORD",  "LWORD",  "WSTRING",     "STRUCT",       "ARRAY",
    "UDT",   "FB",     "TYPEID",  "ENUM",   "TIME",  "DATE",   "TIME_OF_DAY", "DATE_AND_TIME"};

enum Code : int {
  kBool = 1, kSint, kInt, kDint, kLint, kUsint, kUint, kUdint, kUlint, kReal, kLreal, kString,
  kByte, kWord, kDword, kLword, kWstring, kEnum = 23, kTime, kDate, kTod, kDt
};

// What a type of that size is read and written as.
Kind kindOf(int type, std::size_t size) {
  const auto is = [size](std::size_t width) { return size == width; };
  switch (type) {
    case kBool: return is(1) ? Kind::Bool : Kind::Raw;
    case kSint: return is(1) ? Kind::Signed : Kind::Raw;
    case kInt: return is(2) ? Kind::Signed : Kind::Raw;
    case kDint: return is(4) ? Kind::Signed : Kind::Raw;
    case kLint: return is(8) ? Kind::Signed : Kind::Raw;
    case kUsint:
    case kByte: return is(1) ? Kind::Unsigned : Kind::Raw;
    case kUint:
    case kWord: return is(2) ? Kind::Unsigned : Kind::Raw;
    case kUdint:
    case kDword: return is(4) ? Kind::Unsigned : Kind::Raw;
    case kUlint:
    case kLword: return is(8) ? Kind::Unsigned : Kind::Raw;
    case kReal: return is(4) ? Kind::Real : Kind::Raw;
    case kLreal: return is(8) ? Kind::Real : Kind::Raw;
    case kString: return size >= 1 ? Kind::String : Kind::Raw;
    case kWstring: return size >= 2 && size % 2 == 0 ? Kind::WString : Kind::Raw;
    case kEnum: return is(1) || is(2) || is(4) || is(8) ? Kind::Signed : Kind::Raw;
    case kTime: return is(8) ? Kind::Time : Kind::Raw;
    case kDate: return is(4) || is(8) ? Kind::Date : Kind::Raw;
    case kTod: return is(8) ? Kind::Tod : Kind::Raw;
    case kDt: return is(16) ? Kind::Dt : Kind::Raw;
    default: return Kind::Raw;
  }
}

// Whether prefix (in capitals) begins a typed literal of the type. ENUM
// has none here: the name of its type is not known.
bool isPrefixOf(int type, std::string const& prefix, std::string const& typeName) {
  switch (type) {
    case kTime: return prefix == "TIME" || prefix == "T";
    case kDate: return prefix == "DATE" || prefix == "D";
    case kTod: return prefix == "TIME_OF_DAY" || prefix == "TOD";
    case kDt: return prefix == "DATE_AND_TIME" || prefix == "DT";
    case kEnum: return false;
    default: return prefix == typeName;
  }
}

std::uint64_t load(unsigned char const* bytes, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = std::min<std::size_t>(size, 8); i-- > 0;) v = v << 8 | bytes[i];
  return v;
}

void store(std::vector<unsigned char>& out, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::int64_t signExtend(std::uint64_t v, std::size_t width) {
  if (width >= 8) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string hexBytes(unsigned char const* bytes, std::size_t size) {
  std::string out = "16#";
  for (std::size_t i = 0; i < size; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

// ---- Dates and times in their packed forms ---------------------------------

struct Date {
  unsigned year, month, day;
};

struct Tod {
  std::uint64_t hours;
  unsigned minutes, seconds, milliseconds;
};

bool leapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validDate(Date const& d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year > 0xFFFF || d.month < 1 || d.month > 12 || d.day < 1) return false;
  return d.day <= kDays[d.month - 1] + (d.month == 2 && leapYear(d.year) ? 1 : 0);
}

bool validTod(Tod const& t) { return t.hours < 24 && t.minutes < 60 && t.seconds < 60 && t.milliseconds < 1000; }

Date unpackDate(std::uint64_t v) {
  return {static_cast<unsigned>(v >> 16 & 0xFFFF), static_cast<unsigned>(v >> 8 & 0xFF),
          static_cast<unsigned>(v & 0xFF)};
}

std::uint64_t packDate(Date const& d) { return std::uint64_t{d.year} << 16 | d.month << 8 | d.day; }

Tod unpackTod(std::uint64_t v) {
  return {v >> 32, static_cast<unsigned>(v >> 24 & 0xFF), static_cast<unsigned>(v >> 16 & 0xFF),
          static_cast<unsigned>(v & 0xFFFF)};
}

std::uint64_t packTod(Tod const& t) {
  return t.hours << 32 | std::uint64_t{t.minutes} << 24 | std::uint64_t{t.seconds} << 16 | t.milliseconds;
}

std::string formatDate(Date const& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

// HH:MM:SS, and the milliseconds without their trailing zeros.
std::string formatTod(Tod const& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(t.hours), t.minutes, t.seconds);
  std::string out = buf;
  if (t.milliseconds != 0) {
    std::snprintf(buf, sizeof buf, ".%03u", t.milliseconds);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

struct TimeUnit {
  char const* name;
  std::uint64_t ns;
};

// Longest names first where one begins another (ms before m).
constexpr TimeUnit kTimeUnits[] = {{"D", 86400000000000ULL}, {"H", 3600000000000ULL}, {"MS", 1000000ULL},
                                   {"M", 60000000000ULL},    {"S", 1000000000ULL},    {"US", 1000ULL},
                                   {"NS", 1ULL}};

std::string formatTime(std::int64_t us) {
  std::string out = "T#";
  // The magnitude of INT64_MIN does not fit a signed value.
  std::uint64_t rest = us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  if (us < 0) out += '-';
  if (rest == 0) return out + "0s";
  static constexpr struct {
    std::uint64_t us;
    char const* unit;
  } kUnits[] = {{86400000000ULL, "d"}, {3600000000ULL, "h"}, {60000000ULL, "m"},
                {1000000ULL, "s"},     {1000ULL, "ms"},      {1ULL, "us"}};
  for (auto const& u : kUnits) {
    if (rest >= u.us) {
      out += std::to_string(rest / u.us) + u.unit;
      rest %= u.us;
    }
  }
  return out;
}

// ---- Text --------------------------------------------------------------------

// The escape of a character that has a letter of its own, or 0.
char letterEscape(std::uint32_t c) {
  switch (c) {
    case '\n': return 'N';
    case '\r': return 'R';
    case '\t': return 'T';
    case '\f': return 'P';
    default: return 0;
  }
}

std::string formatString(unsigned char const* bytes, std::size_t size) {
  std::string out = "'";
  for (std::size_t i = 0; i < size && bytes[i] != 0; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\'' || c == '$') {
      out += '$';
      out += static_cast<char>(c);
    } else if (const char letter = letterEscape(c)) {
      out += '$';
      out += letter;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '$';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out + "'";
}

std::string formatWString(unsigned char const* bytes, std::size_t size) {
  std::string out = "\"";
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned c = static_cast<unsigned>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    if (c == '"' || c == '$') {
      out += '$';
      out += static_cast<char>(c);
    } else if (const char letter = letterEscape(c)) {
      out += '$';
      out += letter;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '$';
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[c >> shift & 0xF];
    }
  }
  return out + "\"";
}

template <class F>
std::string formatReal(std::uint64_t bits) {
  F value;
  if constexpr (sizeof(F) == 4) {
    const auto narrow = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &narrow, sizeof value);
  } else {
    std::memcpy(&value, &bits, sizeof value);
  }
  char buf[400];  // the longest double is 341 characters
  return std::string(buf, conversion::formatFloat(buf, value));
}

// ---- Parsing -------------------------------------------------------------------

class Parser {
public:
  Parser(int type, std::size_t size, std::string_view text)
      : type_(type), size_(size), text_(text), name_(ValueText::typeName(type)) {}

  std::vector<unsigned char> run();

private:
  std::invalid_argument notA() const {
    return std::invalid_argument("'" + std::string(text_) + "' is not a value of type " + name_);
  }
  std::invalid_argument tooBig() const {
    return std::invalid_argument("value '" + std::string(text_) + "' does not fit " + name_);
  }

  std::string_view withoutPrefix(bool& prefixed) const;
  std::uint64_t integer(std::string_view body) const;
  std::vector<unsigned char> real(std::string_view body) const;
  std::vector<unsigned char> string(std::string_view body) const;
  std::vector<unsigned char> wstring(std::string_view body) const;
  std::int64_t time(std::string_view body, bool prefixed) const;
  std::uint64_t date(std::string_view body, std::size_t& pos) const;
  std::uint64_t tod(std::string_view body, std::size_t& pos) const;

  int type_;
  std::size_t size_;
  std::string_view text_;
  std::string name_;
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text after a typed prefix (TYPE#) that belongs to the type; any other
// prefix is an error. A text that begins with no letter has no prefix.
std::string_view Parser::withoutPrefix(bool& prefixed) const {
  prefixed = false;
  const std::size_t hash = text_.find('#');
  if (text_.empty() || !std::isalpha(static_cast<unsigned char>(text_[0])) || hash == std::string_view::npos)
    return text_;
  if (!isPrefixOf(type_, upper(text_.substr(0, hash)), name_)) throw notA();
  prefixed = true;
  return text_.substr(hash + 1);
}

// Digits with single underscores between them, in a base; false on anything
// else. A number beyond 64 bits sets overflow.
bool parseMagnitude(std::string_view digits, int base, std::uint64_t& value, bool& overflow) {
  std::string plain;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (i == 0 || i + 1 == digits.size() || digits[i + 1] == '_') return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) return false;
    plain += digits[i];
  }
  if (plain.empty()) return false;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value, base);
  if (end != plain.data() + plain.size()) return false;
  overflow = error == std::errc::result_out_of_range;
  return error == std::errc() || overflow;
}

std::uint64_t Parser::integer(std::string_view s) const {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    const std::string_view prefix = s.substr(0, hash);
    if (prefix == "16") base = 16;
    else if (prefix == "8") base = 8;
    else if (prefix == "2") base = 2;
    else if (prefix != "10") throw notA();
    s.remove_prefix(hash + 1);
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (!parseMagnitude(s, base, magnitude, overflow)) throw notA();
  const auto bits = static_cast<unsigned>(8 * size_);
  if (kindOf(type_, size_) == Kind::Signed) {
    const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // the magnitude of the minimum
    if (overflow || magnitude > (negative ? limit : limit - 1)) throw tooBig();
    return negative ? 0 - magnitude : magnitude;
  }
  const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  if (overflow || (negative && magnitude != 0) || magnitude > max) throw tooBig();
  return magnitude;
}

template <class F>
F parseFloatText(std::string const& plain) {
  F value = 0;
  char const* end = conversion::parseFloat(plain.data(), plain.data() + plain.size(), value);
  if (end != plain.data() + plain.size()) throw Pt::ConversionError();
  return value;
}

std::vector<unsigned char> Parser::real(std::string_view s) const {
  // Underscores may stand between digits; the runtime's reader takes the rest.
  std::string plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) throw notA();
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !isDigit(s[i - 1]) || !isDigit(s[i + 1])) throw notA();
      continue;
    }
    plain += s[i];
  }
  if (plain.empty()) throw notA();
  // nan and inf are values; any other infinity is a number too large.
  const bool special = plain.find_first_of("nNiI") != std::string::npos;
  const std::string mantissa = plain.substr(0, plain.find_first_of("eE"));
  const bool nonZero = std::any_of(mantissa.begin(), mantissa.end(), [](char c) { return c >= '1' && c <= '9'; });
  std::vector<unsigned char> out(size_, 0);
  try {
    if (size_ == 4) {
      const auto value = parseFloatText<float>(plain);
      if ((std::isinf(value) && !special) || (value == 0 && nonZero)) throw tooBig();
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      store(out, 0, bits, 4);
    } else {
      const auto value = parseFloatText<double>(plain);
      if ((std::isinf(value) && !special) || (value == 0 && nonZero)) throw tooBig();
      std::uint64_t bits;
      std::memcpy(&bits, &value, 8);
      store(out, 0, bits, 8);
    }
  } catch (Pt::ConversionError const&) {
    throw notA();
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character of a $ escape at body[pos] (just after the $), with digits
// hex digits for a code; pos moves past the escape. -1 for no escape.
long escapeAt(std::string_view body, std::size_t& pos, int digits) {
  if (pos >= body.size()) return -1;
  switch (std::toupper(static_cast<unsigned char>(body[pos]))) {
    case '$': ++pos; return '$';
    case '\'': ++pos; return '\'';
    case '"': ++pos; return '"';
    case 'L':
    case 'N': ++pos; return '\n';
    case 'P': ++pos; return '\f';
    case 'R': ++pos; return '\r';
    case 'T': ++pos; return '\t';
    default: break;
  }
  if (pos + static_cast<std::size_t>(digits) > body.size()) return -1;
  long code = 0;
  for (int i = 0; i < digits; ++i) {
    const int h = hexValue(body[pos + static_cast<std::size_t>(i)]);
    if (h < 0) return -1;
    code = code * 16 + h;
  }
  pos += static_cast<std::size_t>(digits);
  return code;
}

std::vector<unsigned char> Parser::string(std::string_view body) const {
  if (body.size() < 2 || body.front() != '\'' || body.back() != '\'') throw notA();
  body = body.substr(1, body.size() - 2);
  std::vector<unsigned char> chars;
  for (std::size_t pos = 0; pos < body.size();) {
    const char c = body[pos++];
    if (c == '\'' || c == '\0') throw notA();
    if (c != '$') {
      chars.push_back(static_cast<unsigned char>(c));
      continue;
    }
    const long code = escapeAt(body, pos, 2);
    if (code <= 0) throw notA();  // $00 would end the text early
    chars.push_back(static_cast<unsigned char>(code));
  }
  if (chars.size() > size_ - 1) throw tooBig();
  chars.resize(size_, 0);
  return chars;
}

// The code point of the UTF-8 sequence at text[pos]; pos moves past it.
// -1 for bytes that are not UTF-8.
long utf8At(std::string_view text, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || pos + n > text.size()) return -1;
  long c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(text[pos + k]);
    if ((cont & 0xC0) != 0x80) return -1;
    c = c << 6 | (cont & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return -1;
  pos += n;
  return c;
}

std::vector<unsigned char> Parser::wstring(std::string_view body) const {
  if (body.size() < 2 || body.front() != '"' || body.back() != '"') throw notA();
  body = body.substr(1, body.size() - 2);
  std::vector<std::uint16_t> units;
  for (std::size_t pos = 0; pos < body.size();) {
    if (body[pos] == '$') {
      ++pos;
      const long code = escapeAt(body, pos, 4);
      if (code <= 0) throw notA();  // $0000 would end the text early
      units.push_back(static_cast<std::uint16_t>(code));
      continue;
    }
    const long c = utf8At(body, pos);
    if (c <= 0 || c == '"') throw notA();
    if (c < 0x10000) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  if (units.size() > size_ / 2 - 1) throw tooBig();
  std::vector<unsigned char> out(size_, 0);
  for (std::size_t i = 0; i < units.size(); ++i) store(out, 2 * i, units[i], 2);
  return out;
}

std::int64_t Parser::time(std::string_view s, bool prefixed) const {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw notA();
  // At most the magnitude of the minimum, 2^63 microseconds.
  constexpr std::uint64_t kLimitUs = std::uint64_t{1} << 63;
  constexpr Wide kLimitNs = Wide{kLimitUs} * 1000;
  Wide totalNs = 0;
  if (!prefixed && std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || c == '_'; })) {
    // A bare count of microseconds.
    std::uint64_t us = 0;
    bool overflow = false;
    if (!parseMagnitude(s, 10, us, overflow)) throw notA();
    if (overflow || us > kLimitUs) throw tooBig();
    totalNs = Wide{us} * 1000;
  } else {
    const std::string u = upper(s);
    std::size_t pos = 0;
    const TimeUnit* previous = nullptr;
    bool fractionSeen = false;
    while (pos < u.size()) {
      if (fractionSeen) throw notA();  // only the last unit may have a fraction
      if (previous != nullptr && u[pos] == '_') ++pos;
      const std::size_t start = pos;
      while (pos < u.size() && (isDigit(u[pos]) || u[pos] == '_')) ++pos;
      std::uint64_t n = 0;
      bool overflow = false;
      if (!parseMagnitude(std::string_view(u).substr(start, pos - start), 10, n, overflow)) throw notA();
      std::string fraction;
      if (pos < u.size() && u[pos] == '.') {
        fractionSeen = true;
        const std::size_t from = ++pos;
        while (pos < u.size() && isDigit(u[pos])) ++pos;
        fraction = u.substr(from, pos - from);
        if (fraction.empty()) throw notA();
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (fraction.size() > 18) throw notA();  // finer than any unit's nanoseconds
      }
      const auto* unit = std::find_if(std::begin(kTimeUnits), std::end(kTimeUnits), [&](TimeUnit const& k) {
        return u.compare(pos, std::strlen(k.name), k.name) == 0;
      });
      // Units from the largest to the smallest, each once.
      if (unit == std::end(kTimeUnits) || (previous != nullptr && unit->ns >= previous->ns)) throw notA();
      pos += std::strlen(unit->name);
      previous = unit;
      if (overflow) throw tooBig();
      totalNs += Wide{n} * unit->ns;
      if (!fraction.empty()) {
        Wide scale = 1;
        for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
        const Wide part = Wide{std::stoull(fraction)} * unit->ns;
        if (part % scale != 0) throw notA();
        totalNs += part / scale;
      }
      if (totalNs > kLimitNs) throw tooBig();
    }
  }
  if (totalNs % 1000 != 0) throw notA();  // finer than a microsecond
  const auto us = static_cast<std::uint64_t>(totalNs / 1000);
  if (!negative && us == kLimitUs) throw tooBig();
  return negative ? static_cast<std::int64_t>(0 - us) : static_cast<std::int64_t>(us);
}

// A run of at most maxDigits decimal digits at pos; false when there is none.
bool digitsAt(std::string_view s, std::size_t& pos, std::size_t maxDigits, unsigned& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && isDigit(s[pos]) && pos - start < maxDigits)
    value = value * 10 + static_cast<unsigned>(s[pos++] - '0');
  return pos > start;
}

bool charAt(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// YYYY-MM-DD at pos; the packed DATE.
std::uint64_t Parser::date(std::string_view s, std::size_t& pos) const {
  Date d{};
  if (!digitsAt(s, pos, 5, d.year) || !charAt(s, pos, '-') || !digitsAt(s, pos, 2, d.month) || !charAt(s, pos, '-') ||
      !digitsAt(s, pos, 2, d.day) || !validDate(d))
    throw notA();
  return packDate(d);
}

// HH:MM[:SS[.fff]] at pos; the packed TIME_OF_DAY.
std::uint64_t Parser::tod(std::string_view s, std::size_t& pos) const {
  unsigned hours = 0;
  Tod t{};
  if (!digitsAt(s, pos, 2, hours) || !charAt(s, pos, ':') || !digitsAt(s, pos, 2, t.minutes)) throw notA();
  t.hours = hours;
  if (charAt(s, pos, ':')) {
    if (!digitsAt(s, pos, 2, t.seconds)) throw notA();
    if (charAt(s, pos, '.')) {
      const std::size_t start = pos;
      if (!digitsAt(s, pos, 3, t.milliseconds)) throw notA();
      for (std::size_t n = pos - start; n < 3; ++n) t.milliseconds *= 10;  // .25 is 250 ms
    }
  }
  if (!validTod(t)) throw notA();
  return packTod(t);
}

std::vector<unsigned char> Parser::run() {
  const Kind kind = kindOf(type_, size_);
  if (kind == Kind::Raw)
    throw std::invalid_argument("a value of type " + name_ + " (" + std::to_string(size_) +
                                " bytes) has no literal form");
  bool prefixed = false;
  const std::string_view body = withoutPrefix(prefixed);
  std::vector<unsigned char> out(size_, 0);
  switch (kind) {
    case Kind::Bool: {
      const std::string u = upper(body);
      if (u == "TRUE" || u == "1") out[0] = 1;
      else if (u != "FALSE" && u != "0") throw notA();
      return out;
    }
    case Kind::Signed:
    case Kind::Unsigned: store(out, 0, integer(body), size_); return out;
    case Kind::Real: return real(body);
    case Kind::String: return string(body);
    case Kind::WString: return wstring(body);
    case Kind::Time: store(out, 0, static_cast<std::uint64_t>(time(body, prefixed)), 8); return out;
    case Kind::Date: {
      std::size_t pos = 0;
      store(out, 0, date(body, pos), size_);
      if (pos != body.size()) throw notA();
      return out;
    }
    case Kind::Tod: {
      std::size_t pos = 0;
      store(out, 0, tod(body, pos), 8);
      if (pos != body.size()) throw notA();
      return out;
    }
    case Kind::Dt: {
      std::size_t pos = 0;
      store(out, 8, date(body, pos), 8);
      if (!charAt(body, pos, '-')) throw notA();
      store(out, 0, tod(body, pos), 8);
      if (pos != body.size()) throw notA();
      return out;
    }
    case Kind::Raw: break;
  }
  throw notA();
}

}  // namespace

std::string ValueText::typeName(int dataType) {
  const auto index = static_cast<std::size_t>(dataType);
  if (dataType >= 1 && index < kTypeNames.size()) return kTypeNames[index];
  return std::to_string(dataType);
}

bool ValueText::hasLiteral(int dataType, std::size_t size) { return kindOf(dataType, size) != Kind::Raw; }

std::string ValueText::format(int dataType, unsigned char const* bytes, std::size_t size) {
  const std::uint64_t v = load(bytes, size);
  switch (kindOf(dataType, size)) {
    case Kind::Bool: return v != 0 ? "TRUE" : "FALSE";
    case Kind::Signed: return std::to_string(signExtend(v, size));
    case Kind::Unsigned: return std::to_string(v);
    case Kind::Real: return size == 4 ? formatReal<float>(v) : formatReal<double>(v);
    case Kind::String: return formatString(bytes, size);
    case Kind::WString: return formatWString(bytes, size);
    case Kind::Time: return formatTime(static_cast<std::int64_t>(v));
    case Kind::Date: {
      const Date d = unpackDate(v);
      if (v >> 32 == 0 && validDate(d)) return "D#" + formatDate(d);
      break;
    }
    case Kind::Tod: {
      const Tod t = unpackTod(v);
      if (validTod(t)) return "TOD#" + formatTod(t);
      break;
    }
    case Kind::Dt: {
      const std::uint64_t word = load(bytes + 8, 8);
      const Tod t = unpackTod(v);
      const Date d = unpackDate(word);
      if (word >> 32 == 0 && validDate(d) && validTod(t)) return "DT#" + formatDate(d) + "-" + formatTod(t);
      break;
    }
    case Kind::Raw: break;
  }
  return hexBytes(bytes, size);
}

std::string ValueText::format(int dataType, std::span<unsigned char const> bytes) {
  return format(dataType, bytes.data(), bytes.size());
}

std::vector<unsigned char> ValueText::parse(int dataType, std::size_t size, std::string_view text) {
  return Parser(dataType, size, text).run();
}

void ValueText::parse(int dataType, std::string_view text, unsigned char* out, std::size_t size) {
  const std::vector<unsigned char> bytes = parse(dataType, size, text);
  std::copy(bytes.begin(), bytes.end(), out);
}

}  // namespace kivo::vm
