#include "Values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kivo::ga::tool {
namespace {

enum class Kind { Bool, Signed, Unsigned, Real, String, WString, Time, Date, Tod, Dt, Raw };

constexpr const char* kTypeNames[] = {
    "",      "BOOL",  "SINT",    "INT",   "DINT",  "LINT",    "USINT",  "UINT", "UDINT", "ULINT",
    "REAL",  "LREAL", "STRING",  "BYTE",  "WORD",  "DWORD",   "LWORD",  "WSTRING", "STRUCT", "ARRAY",
    "UDT",   "FB",    "TYPEID",  "ENUM",  "TIME",  "DATE",    "TIME_OF_DAY", "DATE_AND_TIME"};

// What a type of that size is read and written as.
Kind kindOf(KivoGaVariable_DataType type, std::uint32_t size) {
  const auto is = [size](std::uint32_t width) { return size == width; };
  switch (type) {
    case KivoGaType_BOOL: return is(1) ? Kind::Bool : Kind::Raw;
    case KivoGaType_SINT: return is(1) ? Kind::Signed : Kind::Raw;
    case KivoGaType_INT: return is(2) ? Kind::Signed : Kind::Raw;
    case KivoGaType_DINT: return is(4) ? Kind::Signed : Kind::Raw;
    case KivoGaType_LINT: return is(8) ? Kind::Signed : Kind::Raw;
    case KivoGaType_USINT:
    case KivoGaType_BYTE: return is(1) ? Kind::Unsigned : Kind::Raw;
    case KivoGaType_UINT:
    case KivoGaType_WORD: return is(2) ? Kind::Unsigned : Kind::Raw;
    case KivoGaType_UDINT:
    case KivoGaType_DWORD: return is(4) ? Kind::Unsigned : Kind::Raw;
    case KivoGaType_ULINT:
    case KivoGaType_LWORD: return is(8) ? Kind::Unsigned : Kind::Raw;
    case KivoGaType_REAL: return is(4) ? Kind::Real : Kind::Raw;
    case KivoGaType_LREAL: return is(8) ? Kind::Real : Kind::Raw;
    case KivoGaType_STRING: return size >= 1 ? Kind::String : Kind::Raw;
    case KivoGaType_WSTRING: return size >= 2 && size % 2 == 0 ? Kind::WString : Kind::Raw;
    case KivoGaType_ENUM: return is(1) || is(2) || is(4) || is(8) ? Kind::Signed : Kind::Raw;
    case KivoGaType_TIME: return is(8) ? Kind::Time : Kind::Raw;
    case KivoGaType_DATE: return is(4) || is(8) ? Kind::Date : Kind::Raw;
    case KivoGaType_TIME_OF_DAY: return is(8) ? Kind::Tod : Kind::Raw;
    case KivoGaType_DATE_AND_TIME: return is(16) ? Kind::Dt : Kind::Raw;
    default: return Kind::Raw;
  }
}

std::uint64_t load(std::span<const unsigned char> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = std::min<std::size_t>(bytes.size(), 8); i-- > 0;) v = v << 8 | bytes[i];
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

std::string twoDigits(unsigned v, int width = 2) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, v);
  return buf;
}

std::string formatDate(std::uint64_t v) {
  return twoDigits(static_cast<unsigned>(v >> 16 & 0xFFFF), 4) + "-" + twoDigits(v >> 8 & 0xFF) + "-" +
         twoDigits(v & 0xFF);
}

std::string formatTod(std::uint64_t v) {
  return twoDigits(static_cast<unsigned>(v >> 32)) + ":" + twoDigits(v >> 24 & 0xFF) + ":" +
         twoDigits(v >> 16 & 0xFF) + "." + twoDigits(v & 0xFFFF, 3);
}

std::string formatTime(std::int64_t us) {
  std::string out = "T#";
  // The magnitude of INT64_MIN does not fit a signed value.
  std::uint64_t rest = us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  if (us < 0) out += '-';
  if (rest == 0) return out + "0s";
  static constexpr struct {
    std::uint64_t us;
    const char* unit;
  } kUnits[] = {{86400000000ULL, "d"}, {3600000000ULL, "h"}, {60000000ULL, "m"},
                {1000000ULL, "s"},     {1000ULL, "ms"},      {1ULL, "us"}};
  for (const auto& u : kUnits) {
    if (rest >= u.us) {
      out += std::to_string(rest / u.us) + u.unit;
      rest %= u.us;
    }
  }
  return out;
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string formatWString(std::span<const unsigned char> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      appendUtf8(out, 0xFFFD);  // a lone surrogate
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::string hexBytes(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "16#";
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// ---- Parsing ---------------------------------------------------------------

struct Failure {
  const std::string& text;
  std::string type;
  std::invalid_argument notA() const { return std::invalid_argument("'" + text + "' is not a value of type " + type); }
  std::invalid_argument tooBig() const { return std::invalid_argument("value '" + text + "' does not fit " + type); }
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Removes one of the prefixes (any case) from the front of text.
std::string withoutPrefix(const std::string& text, std::initializer_list<const char*> prefixes) {
  const std::string u = upper(text);
  for (const char* p : prefixes) {
    if (u.rfind(p, 0) == 0) return text.substr(std::strlen(p));
  }
  return text;
}

// Digits with single underscores between them, in a base; false on anything
// else. A number beyond 64 bits sets overflow, or fails without it.
bool parseMagnitude(std::string_view digits, int base, std::uint64_t& value, bool* overflow = nullptr) {
  std::string plain;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (i == 0 || i + 1 == digits.size() || digits[i + 1] == '_') return false;
      continue;
    }
    plain += digits[i];
  }
  if (plain.empty()) return false;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value, base);
  if (error == std::errc::result_out_of_range && overflow != nullptr) {
    *overflow = true;
    return end == plain.data() + plain.size();
  }
  return error == std::errc() && end == plain.data() + plain.size();
}

// An optionally signed integer, decimal or based (16#FF); sets negative.
bool parseInteger(const std::string& text, std::uint64_t& magnitude, bool& negative, bool& overflow) {
  std::string_view s = text;
  negative = false;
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
    else if (prefix != "10") return false;
    s.remove_prefix(hash + 1);
  }
  overflow = false;
  return parseMagnitude(s, base, magnitude, &overflow);
}

std::uint64_t parseFixedInteger(const Failure& fail, const std::string& text, std::size_t width, bool isSigned) {
  std::uint64_t magnitude = 0;
  bool negative = false, overflow = false;
  if (!parseInteger(text, magnitude, negative, overflow)) throw fail.notA();
  const unsigned bits = static_cast<unsigned>(8 * width);
  if (isSigned) {
    const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // magnitude of the minimum
    if (overflow || magnitude > (negative ? limit : limit - 1)) throw fail.tooBig();
    return negative ? 0 - magnitude : magnitude;
  }
  const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  if (overflow || (negative && magnitude != 0) || magnitude > max) throw fail.tooBig();
  return magnitude;
}

// A run of decimal digits at pos; false when there is none.
bool digitsAt(const std::string& s, std::size_t& pos, std::size_t maxDigits, unsigned& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && pos - start < maxDigits)
    value = value * 10 + static_cast<unsigned>(s[pos++] - '0');
  return pos > start;
}

bool leapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DD at pos, validated; the packed DATE.
bool parseDateAt(const std::string& s, std::size_t& pos, std::uint64_t& date) {
  unsigned y = 0, m = 0, d = 0;
  if (!digitsAt(s, pos, 5, y) || pos >= s.size() || s[pos++] != '-') return false;
  if (!digitsAt(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-') return false;
  if (!digitsAt(s, pos, 2, d)) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y > 0xFFFF || m < 1 || m > 12 || d < 1) return false;
  if (d > kDays[m - 1] + (m == 2 && leapYear(y) ? 1 : 0)) return false;
  date = std::uint64_t{y} << 16 | m << 8 | d;
  return true;
}

// HH:MM[:SS[.mmm]] at pos, validated; the packed TIME_OF_DAY.
bool parseTodAt(const std::string& s, std::size_t& pos, std::uint64_t& tod) {
  unsigned h = 0, m = 0, sec = 0, ms = 0;
  if (!digitsAt(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !digitsAt(s, pos, 2, m)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digitsAt(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      if (!digitsAt(s, pos, 3, ms)) return false;
      for (std::size_t n = pos - start; n < 3; ++n) ms *= 10;  // .25 is 250 ms
    }
  }
  if (h > 23 || m > 59 || sec > 59) return false;
  tod = std::uint64_t{h} << 32 | std::uint64_t{m} << 24 | std::uint64_t{sec} << 16 | ms;
  return true;
}

std::int64_t parseTime(const Failure& fail, const std::string& text) {
  std::string s = withoutPrefix(text, {"TIME#", "T#"});
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) throw fail.notA();
  // At most the magnitude of the minimum, 2^63.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  if (std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '_'; })) {
    bool overflow = false;
    if (!parseMagnitude(s, 10, total, &overflow)) throw fail.notA();
    if (overflow || total > kLimit) throw fail.tooBig();
  } else {
    const std::string u = upper(s);
    static constexpr struct {
      const char* unit;
      std::uint64_t us;
    } kUnits[] = {{"MS", 1000ULL}, {"US", 1ULL}, {"D", 86400000000ULL}, {"H", 3600000000ULL},
                  {"M", 60000000ULL}, {"S", 1000000ULL}};
    std::size_t pos = 0;
    while (pos < u.size()) {
      const std::size_t start = pos;
      while (pos < u.size() && (std::isdigit(static_cast<unsigned char>(u[pos])) || u[pos] == '_')) ++pos;
      std::uint64_t n = 0;
      bool overflow = false;
      if (!parseMagnitude(std::string_view(u).substr(start, pos - start), 10, n, &overflow)) throw fail.notA();
      const auto* unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                      [&](const auto& k) { return u.compare(pos, std::strlen(k.unit), k.unit) == 0; });
      if (unit == std::end(kUnits)) throw fail.notA();
      pos += std::strlen(unit->unit);
      if (overflow || n > (kLimit - total) / unit->us) throw fail.tooBig();
      total += n * unit->us;
    }
  }
  if (!negative && total == kLimit) throw fail.tooBig();
  return negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
}

// The code points of UTF-8 text; false for text that is not UTF-8.
bool decodeUtf8(const std::string& text, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = c << 6 | (cont & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    out.push_back(c);
    i += n;
  }
  return true;
}

}  // namespace

std::string typeName(KivoGaVariable_DataType type) {
  if (type >= 1 && type < std::size(kTypeNames)) return kTypeNames[type];
  return std::to_string(type);
}

std::string formatValue(KivoGaVariable_DataType type, std::span<const unsigned char> bytes) {
  const std::uint64_t v = load(bytes);
  switch (kindOf(type, static_cast<std::uint32_t>(bytes.size()))) {
    case Kind::Bool: return v != 0 ? "TRUE" : "FALSE";
    case Kind::Signed: return std::to_string(signExtend(v, bytes.size()));
    case Kind::Unsigned: return std::to_string(v);
    case Kind::Real: {
      char buf[64];
      std::to_chars_result r;
      if (bytes.size() == 4) {
        float f;
        const auto bits = static_cast<std::uint32_t>(v);
        std::memcpy(&f, &bits, 4);
        r = std::to_chars(buf, buf + sizeof buf, f);
      } else {
        double d;
        std::memcpy(&d, &v, 8);
        r = std::to_chars(buf, buf + sizeof buf, d);
      }
      return std::string(buf, r.ptr);
    }
    case Kind::String: {
      const auto* begin = reinterpret_cast<const char*>(bytes.data());
      return std::string(begin, std::find(begin, begin + bytes.size(), '\0'));
    }
    case Kind::WString: return formatWString(bytes);
    case Kind::Time: return formatTime(static_cast<std::int64_t>(v));
    case Kind::Date: return "D#" + formatDate(v);
    case Kind::Tod: return "TOD#" + formatTod(v);
    case Kind::Dt: return "DT#" + formatDate(load(bytes.subspan(8))) + "-" + formatTod(v);
    case Kind::Raw: break;
  }
  return hexBytes(bytes);
}

std::vector<unsigned char> parseValue(KivoGaVariable_DataType type, std::uint32_t size, const std::string& text) {
  const Failure fail{text, typeName(type)};
  std::vector<unsigned char> out(size, 0);
  switch (kindOf(type, size)) {
    case Kind::Bool: {
      const std::string u = upper(text);
      if (u == "TRUE" || u == "1") out[0] = 1;
      else if (u != "FALSE" && u != "0") throw fail.notA();
      return out;
    }
    case Kind::Signed:
    case Kind::Unsigned:
      store(out, 0, parseFixedInteger(fail, text, size, kindOf(type, size) == Kind::Signed), size);
      return out;
    case Kind::Real: {
      double d = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (text.empty() || end != text.data() + text.size()) throw fail.notA();
      if (error == std::errc::result_out_of_range) throw fail.tooBig();
      if (error != std::errc()) throw fail.notA();
      if (size == 4) {
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) throw fail.tooBig();
        const auto f = static_cast<float>(d);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        store(out, 0, bits, 4);
      } else {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        store(out, 0, bits, 8);
      }
      return out;
    }
    case Kind::String:
      if (text.find('\0') != std::string::npos) throw fail.notA();
      if (text.size() > size - 1) throw fail.tooBig();
      std::memcpy(out.data(), text.data(), text.size());
      return out;
    case Kind::WString: {
      std::vector<std::uint32_t> points;
      if (!decodeUtf8(text, points) || std::find(points.begin(), points.end(), 0u) != points.end()) throw fail.notA();
      std::vector<std::uint16_t> units;
      for (std::uint32_t c : points) {
        if (c < 0x10000) {
          units.push_back(static_cast<std::uint16_t>(c));
        } else {
          units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
          units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
      }
      if (units.size() > size / 2 - 1) throw fail.tooBig();
      for (std::size_t i = 0; i < units.size(); ++i) store(out, 2 * i, units[i], 2);
      return out;
    }
    case Kind::Time:
      store(out, 0, static_cast<std::uint64_t>(parseTime(fail, text)), 8);
      return out;
    case Kind::Date: {
      const std::string s = withoutPrefix(text, {"DATE#", "D#"});
      std::size_t pos = 0;
      std::uint64_t date = 0;
      if (!parseDateAt(s, pos, date) || pos != s.size()) throw fail.notA();
      store(out, 0, date, size);
      return out;
    }
    case Kind::Tod: {
      const std::string s = withoutPrefix(text, {"TIME_OF_DAY#", "TOD#"});
      std::size_t pos = 0;
      std::uint64_t tod = 0;
      if (!parseTodAt(s, pos, tod) || pos != s.size()) throw fail.notA();
      store(out, 0, tod, 8);
      return out;
    }
    case Kind::Dt: {
      const std::string s = withoutPrefix(text, {"DATE_AND_TIME#", "DT#"});
      std::size_t pos = 0;
      std::uint64_t date = 0, tod = 0;
      if (!parseDateAt(s, pos, date) || pos >= s.size() || s[pos++] != '-' || !parseTodAt(s, pos, tod) ||
          pos != s.size())
        throw fail.notA();
      store(out, 0, tod, 8);
      store(out, 8, date, 8);
      return out;
    }
    case Kind::Raw: break;
  }
  throw std::invalid_argument("a value of type " + fail.type + " (" + std::to_string(size) +
                              " bytes) cannot be written");
}

}  // namespace kivo::ga::tool
