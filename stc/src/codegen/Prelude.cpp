#include "codegen/Prelude.h"

namespace kivo::stc::codegen {

// The helpers every generated native image shares beyond the kit's header
// for compiled code: texts, DATE_AND_TIME, conversions, FOR steps.
const char* prelude() {
  return R"CPP(#include <kivo/native/Compiled.h>
#include <kivo/vm/Context.h>
#include <kivo/vm/ValueText.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kv {

using kivo::vm::Context;
using kivo::native::add;
using kivo::native::arrayIndex;
using kivo::native::Call;
using kivo::native::divide;
using kivo::native::GlobalLock;
using kivo::native::line;
using kivo::native::modulo;
using kivo::native::mul;
using kivo::native::neg;
using kivo::native::Pou;
using kivo::native::Site;
using kivo::native::sub;
using kivo::native::subrange;
using kivo::native::throwBcdError;
using kivo::native::throwBcdRangeError;
using kivo::native::throwConversionError;
using kivo::native::throwConversionRangeError;
using kivo::native::throwSelectorError;
using kivo::native::throwTextRangeError;

template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;
template <class T> T shiftNot(T a) { return static_cast<T>(~static_cast<Wide<T>>(a)); }
template <class T> T expt(T a, double b) { return static_cast<T>(std::pow(a, b)); }

/// REAL to integer: rounded to the nearest, halves away from zero, wrapped.
template <class T> T round(double v) {
  if (!(v == v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0 || r < -9223372036854775807.0) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (r > 0 && r < 18446744073709551615.0) return static_cast<T>(r);
    }
    return static_cast<T>(r > 0 ? 0x7fffffffffffffffLL : (-0x7fffffffffffffffLL - 1));
  }
  return static_cast<T>(static_cast<std::int64_t>(r));
}

/// The next value of a FOR variable: false once it passes the end or would
/// leave its type.
template <class T> bool next(T& i, T step, T end) {
  T n;
  const bool overflow = __builtin_add_overflow(i, step, &n);
  i = n;
  if (overflow) return false;
  return step >= 0 ? n <= end : n >= end;
}

template <class T, std::size_t N> struct Array {
  T e[N];
};

template <std::size_t N> struct String {
  char c[N + 1];
};
template <std::size_t N> struct WString {
  char16_t c[N + 1];
};

template <std::size_t N> std::string_view view(const String<N>& s) {
  const void* end = std::memchr(s.c, 0, N);
  return {s.c, end ? static_cast<std::size_t>(static_cast<const char*>(end) - s.c) : N};
}
template <std::size_t N> std::u16string_view view(const WString<N>& s) {
  std::size_t n = 0;
  while (n < N && s.c[n] != 0) ++n;
  return {s.c, n};
}
inline std::string_view view(std::string_view s) { return s; }
inline std::u16string_view view(std::u16string_view s) { return s; }

/// Assigns a text, cut to the declared length.
template <std::size_t N> void assign(String<N>& s, std::string_view v) {
  const std::size_t n = v.size() < N ? v.size() : N;
  std::memmove(s.c, v.data(), n);
  s.c[n] = 0;
}
template <std::size_t N> void assign(WString<N>& s, std::u16string_view v) {
  const std::size_t n = v.size() < N ? v.size() : N;
  std::memmove(s.c, v.data(), n * sizeof(char16_t));
  s.c[n] = 0;
}
template <std::size_t N> String<N> str(std::string_view v) {
  String<N> s{};
  assign(s, v);
  return s;
}
template <std::size_t N> WString<N> wstr(std::u16string_view v) {
  WString<N> s{};
  assign(s, v);
  return s;
}

/// Appends texts to the n characters a buffer of N holds, cut at N.
template <class Char, std::size_t N, class... Parts>
void appendTo(Char (&buffer)[N + 1], std::size_t n, const Parts&... parts) {
  auto put = [&](std::basic_string_view<Char> p) {
    const std::size_t k = p.size() < N - n ? p.size() : N - n;
    std::memmove(buffer + n, p.data(), k * sizeof(Char));
    n += k;
  };
  (put(std::basic_string_view<Char>(parts)), ...);
  buffer[n] = 0;
}
/// CONCAT into a text of the result's length.
template <std::size_t N, class... Parts> String<N> concat(const Parts&... parts) {
  String<N> out;
  appendTo<char, N>(out.c, 0, parts...);
  return out;
}
template <std::size_t N, class... Parts> WString<N> wconcat(const Parts&... parts) {
  WString<N> out;
  appendTo<char16_t, N>(out.c, 0, parts...);
  return out;
}
/// s := CONCAT(s, ...): the parts appended in place.
template <std::size_t N, class... Parts> void append(String<N>& s, const Parts&... parts) {
  appendTo<char, N>(s.c, view(s).size(), parts...);
}
template <std::size_t N, class... Parts> void append(WString<N>& s, const Parts&... parts) {
  appendTo<char16_t, N>(s.c, view(s).size(), parts...);
}

template <class T> std::string intText(Context& c, T v) {
  char digits[24];
  using F = std::conditional_t<std::is_signed_v<T>, std::conditional_t<(sizeof(T) <= 4), int, std::int64_t>,
                               std::conditional_t<(sizeof(T) <= 4), unsigned, std::uint64_t>>;
  return std::string(digits, c.formatInt(digits, static_cast<F>(v)));
}
template <class T> std::string realText(Context& c, T v) {
  char digits[400];
  return std::string(digits, c.formatFloat(digits, v));
}

/// The monotonic clock as the running program's cycle began (CYCLE_TIME):
/// set by each program's entry point on its task's thread, so that every
/// timer of a cycle sees the same time.
inline std::int64_t& cycleTicks() {
  static thread_local std::int64_t ticks = 0;
  return ticks;
}

/// REAL to integer toward zero (TRUNC), wrapped as round() does.
template <class T> T trunc(double v) { return round<T>(std::trunc(v)); }

/// ABS; the most negative integer has no positive counterpart and stays.
template <class T> T absolute(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::fabs(v);
  } else if constexpr (std::is_signed_v<T>) {
    return v < 0 ? neg<T>(v) : v;
  } else {
    return v;
  }
}

/// Shifts and rotations in the width of T (BOOL is one bit wide); shifts by
/// the width or more give 0, rotations count modulo the width, negative
/// counts shift nothing.
template <class T> constexpr unsigned width() { return std::is_same_v<T, bool> ? 1 : sizeof(T) * 8; }
template <class T, class N> T shl(T v, N n) {
  if (std::cmp_less_equal(n, 0)) return v;
  if (static_cast<std::uint64_t>(n) >= width<T>()) return T{};
  return static_cast<T>(static_cast<std::uint64_t>(v) << n);
}
template <class T, class N> T shr(T v, N n) {
  if (std::cmp_less_equal(n, 0)) return v;
  if (static_cast<std::uint64_t>(n) >= width<T>()) return T{};
  return static_cast<T>(static_cast<std::uint64_t>(v) >> n);
}
template <class T, class N> T rol(T v, N n) {
  constexpr unsigned w = width<T>();
  if (std::cmp_less(n, 0)) return v;
  const unsigned k = static_cast<unsigned>(static_cast<std::uint64_t>(n) % w);
  if (k == 0) return v;
  const std::uint64_t mask = w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1;
  const std::uint64_t x = static_cast<std::uint64_t>(v);
  return static_cast<T>(((x << k) | (x >> (w - k))) & mask);
}
template <class T, class N> T ror(T v, N n) {
  constexpr unsigned w = width<T>();
  if (std::cmp_less(n, 0)) return v;
  return rol<T>(v, static_cast<std::uint64_t>(w - static_cast<std::uint64_t>(n) % w) % w);
}

/// LIMIT(MN, IN, MX) = MIN(MAX(IN, MN), MX): with MN above MX the answer is MX.
template <class T> T limit(const T& mn, const T& in, const T& mx) {
  const T& low = in < mn ? mn : in;
  return mx < low ? mx : low;
}

/// MUX(K, IN0, ...): R1037 for K outside the inputs.
template <class T, class K, class... In> T mux(K k, Site site, const In&... in) {
  constexpr std::int64_t n = sizeof...(In);
  if (std::cmp_less(k, 0) || std::cmp_greater_equal(k, n)) {
    throwSelectorError(site, static_cast<std::int64_t>(k), n);
  }
  const T values[] = {T(in)...};
  return values[static_cast<std::size_t>(k)];
}

// Texts: positions count from 1; a length past the end of the text takes
// what there is, a negative length or a position outside 1..LEN+1 (1..LEN
// where a character must be there) is R1036.
template <class Char> using Text = std::basic_string<Char>;
template <class Char> using TextView = std::basic_string_view<Char>;
inline std::int64_t textLength(std::int64_t l, const char* f, Site site) {
  if (l < 0) throwTextRangeError(site, f, "length", l, 0, 65535);
  return l;
}
inline std::size_t textPosition(std::int64_t p, std::size_t size, const char* f, Site site, bool after = true) {
  const std::int64_t last = static_cast<std::int64_t>(size) + (after ? 1 : 0);
  if (p < 1 || p > last) throwTextRangeError(site, f, "position", p, 1, last);
  return static_cast<std::size_t>(p - 1);
}
template <class Char> Text<Char> left(TextView<Char> s, std::int64_t l, Site site) {
  return Text<Char>(s.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(textLength(l, "LEFT", site), s.size()))));
}
template <class Char> Text<Char> right(TextView<Char> s, std::int64_t l, Site site) {
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(textLength(l, "RIGHT", site), s.size()));
  return Text<Char>(s.substr(s.size() - n));
}
template <class Char> Text<Char> mid(TextView<Char> s, std::int64_t l, std::int64_t p, Site site) {
  const std::int64_t n = textLength(l, "MID", site);
  const std::size_t at = textPosition(p, s.size(), "MID", site);
  return Text<Char>(s.substr(at, static_cast<std::size_t>(n)));
}
template <class Char> Text<Char> insert(TextView<Char> a, TextView<Char> b, std::int64_t p, Site site) {
  // INSERT after the P-th character: 0 puts IN2 first.
  if (p < 0 || p > static_cast<std::int64_t>(a.size())) {
    throwTextRangeError(site, "INSERT", "position", p, 0, static_cast<std::int64_t>(a.size()));
  }
  Text<Char> r(a.substr(0, static_cast<std::size_t>(p)));
  r += b;
  r += a.substr(static_cast<std::size_t>(p));
  return r;
}
template <class Char> Text<Char> remove(TextView<Char> s, std::int64_t l, std::int64_t p, Site site) {
  const std::int64_t n = textLength(l, "DELETE", site);
  const std::size_t at = textPosition(p, s.size(), "DELETE", site);
  Text<Char> r(s.substr(0, at));
  if (at + static_cast<std::uint64_t>(n) < s.size()) r += s.substr(at + static_cast<std::size_t>(n));
  return r;
}
template <class Char> Text<Char> replace(TextView<Char> a, TextView<Char> b, std::int64_t l, std::int64_t p, Site site) {
  const std::int64_t n = textLength(l, "REPLACE", site);
  const std::size_t at = textPosition(p, a.size(), "REPLACE", site);
  Text<Char> r(a.substr(0, at));
  r += b;
  if (at + static_cast<std::uint64_t>(n) < a.size()) r += a.substr(at + static_cast<std::size_t>(n));
  return r;
}
/// Position of the first IN2 in IN1, 0 when there is none (or IN2 is empty).
template <class Char> std::int16_t find(TextView<Char> a, TextView<Char> b) {
  if (b.empty()) return 0;
  const std::size_t at = a.find(b);
  return at == TextView<Char>::npos ? 0 : static_cast<std::int16_t>(at + 1);
}
template <class Char> std::int16_t length(TextView<Char> s) { return static_cast<std::int16_t>(s.size()); }

/// STRING_TO_WSTRING: each byte the character of that code. WSTRING_TO_STRING
/// the other way; a character beyond 16#FF has no byte, R1039.
inline std::u16string widen(std::string_view s) {
  std::u16string w(s.size(), u'\0');
  for (std::size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
  return w;
}
inline std::string narrow(std::u16string_view s, Site site) {
  std::string n(s.size(), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] > 0xFF) {
      char shown[16];
      std::snprintf(shown, sizeof shown, "16#%X", static_cast<unsigned>(s[i]));
      throwConversionRangeError(site, (std::string("character ") + shown).c_str(), "STRING", "16#0..16#FF");
    }
    n[i] = static_cast<char>(s[i]);
  }
  return n;
}

/// STRING_TO_X through the runtime's parser: the whole text (spaces around
/// it aside) must be one X, else R1035.
template <class T, class Char> T parse(Context& c, TextView<Char> s, const char* type, Site site) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  const auto fail = [&] {
    std::string shown;
    for (std::size_t i = b; i < e; ++i) shown += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    throwConversionError(site, shown.data(), shown.size(), type);
  };
  if constexpr (std::is_same_v<T, bool>) {
    std::string t;
    for (std::size_t i = b; i < e; ++i) t += static_cast<char>(s[i] >= 'a' && s[i] <= 'z' ? s[i] - 32 : s[i]);
    if (t == "TRUE" || t == "1") return true;
    if (t == "FALSE" || t == "0") return false;
    fail();
  } else {
    using Raw = std::conditional_t<std::is_same_v<Char, char>, char, unsigned short>;
    const Raw* first = reinterpret_cast<const Raw*>(s.data()) + b;
    const Raw* last = reinterpret_cast<const Raw*>(s.data()) + e;
    using P = std::conditional_t<std::is_floating_point_v<T>, T,
              std::conditional_t<std::is_signed_v<T>,
                std::conditional_t<sizeof(T) == 1, signed char, std::conditional_t<sizeof(T) == 2, short, std::conditional_t<sizeof(T) == 4, int, std::int64_t>>>,
                std::conditional_t<sizeof(T) == 1, unsigned char, std::conditional_t<sizeof(T) == 2, unsigned short, std::conditional_t<sizeof(T) == 4, unsigned, std::uint64_t>>>>>;
    P v{};
    try {
      const Raw* end = nullptr;
      if constexpr (std::is_floating_point_v<T>) end = c.parseFloat(first, last, v);
      else end = c.parseInt(first, last, v);
      if (end != last || first == last) fail();
    } catch (const std::exception&) {
      fail();
    }
    return static_cast<T>(v);
  }
  return T{};
}

/// BCD: one decimal digit per nibble of B.
template <class B, class T> B toBcd(T v, Site site) {
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) throwBcdRangeError(site, static_cast<std::int64_t>(v));
  }
  std::uint64_t n = static_cast<std::uint64_t>(v), r = 0;
  for (unsigned shift = 0; n != 0; shift += 4, n /= 10) {
    if (shift >= sizeof(B) * 8) throwBcdRangeError(site, static_cast<std::int64_t>(v));
    r |= (n % 10) << shift;
  }
  return static_cast<B>(r);
}
template <class T, class B> T fromBcd(B v, Site site) {
  std::uint64_t r = 0, scale = 1;
  for (std::uint64_t x = v; x != 0; x >>= 4, scale *= 10) {
    if ((x & 0xf) > 9) throwBcdError(site, static_cast<std::uint64_t>(v));
    r += (x & 0xf) * scale;
  }
  return static_cast<T>(r);
}

/// TIME, DATE, TOD and DT from their IEC literals (the type code's), else R1035.
template <class T> std::string literalText(int code, const T& v) {
  return kivo::vm::ValueText::format(code, reinterpret_cast<const unsigned char*>(&v), sizeof v);
}
template <class T, class Char> T parseLiteral(TextView<Char> s, int code, const char* type, Site site) {
  std::string text;
  for (Char ch : s) text += ch < 0x80 ? static_cast<char>(ch) : '?';
  T v{};
  try {
    kivo::vm::ValueText::parse(code, text, reinterpret_cast<unsigned char*>(&v), sizeof v);
  } catch (const std::exception&) {
    throwConversionError(site, text.data(), text.size(), type);
  }
  return v;
}

/// DATE_AND_TIME as the runtime stores it: time of day, then the date.
struct DT {
  std::uint64_t tod;
  std::uint64_t date;
  friend bool operator==(const DT& a, const DT& b) { return a.date == b.date && a.tod == b.tod; }
  friend bool operator!=(const DT& a, const DT& b) { return !(a == b); }
  friend bool operator<(const DT& a, const DT& b) { return a.date < b.date || (a.date == b.date && a.tod < b.tod); }
  friend bool operator>(const DT& a, const DT& b) { return b < a; }
  friend bool operator<=(const DT& a, const DT& b) { return !(b < a); }
  friend bool operator>=(const DT& a, const DT& b) { return !(a < b); }
};
/// DT_TO_X, DATE_TO_X: seconds since 1970-01-01 00:00:00, through the
/// runtime; integers are truncated toward zero and wrap into T.
template <class T> T secondsSince1970(Context& c, const DT& dt) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&dt);
  if constexpr (std::is_floating_point_v<T>) {
    T r{};
    c.DT2No(bytes, r);
    return r;
  } else {
    std::int64_t r = 0;
    c.DT2No(bytes, r);
    return static_cast<T>(r);
  }
}
inline std::uint64_t addTod(Context& c, std::uint64_t tod, std::int64_t t) {
  std::uint64_t r = 0;
  c.addTOD(tod, t, r);
  return r;
}
inline std::uint64_t subTod(Context& c, std::uint64_t tod, std::int64_t t) {
  std::uint64_t r = 0;
  c.subTOD(tod, t, r);
  return r;
}
inline std::int64_t subTodTod(Context& c, std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  c.subTodTod(a, b, r);
  return static_cast<std::int64_t>(r);
}
inline std::int64_t subDate(Context& c, std::uint64_t a, std::uint64_t b) {
  std::int64_t r = 0;
  c.subDate(a, b, r);
  return r;
}
inline DT addDt(Context& c, const DT& a, std::int64_t t) {
  DT r{};
  c.addDT(&a.tod, t, reinterpret_cast<unsigned char*>(&r));
  return r;
}
inline DT subDt(Context& c, const DT& a, std::int64_t t) {
  DT r{};
  c.subDT(&a.tod, t, reinterpret_cast<unsigned char*>(&r));
  return r;
}
inline std::int64_t subDtDt(Context& c, const DT& a, const DT& b) {
  std::int64_t r = 0;
  c.subDtDt(&a.tod, &b.tod, r);
  return r;
}

/// A number that the date or time type it converts to cannot hold: R1039.
template <class T> [[noreturn]] void outsideRange(Context& c, T v, const char* type, const char* range, Site site) {
  std::string shown;
  if constexpr (std::is_floating_point_v<T>) shown = realText(c, v);
  else shown = intText(c, v);
  throwConversionRangeError(site, shown.c_str(), type, range);
}

/// X_TO_DT, X_TO_DATE: v counts seconds since 1970-01-01 00:00:00, the
/// inverse of DT_TO_X; a real is rounded to the millisecond, a DATE is the
/// day of that instant. The runtime's DATE_AND_TIME holds
/// DT#0000-01-01-00:00:00 .. DT#65535-12-31-23:59:59.999.
inline constexpr std::int64_t kFirstDtSecond = -62167219200;
inline constexpr std::int64_t kLastDtSecond = 2005949145599;
template <class T> DT dtFromSeconds(Context& c, T v, const char* type, Site site) {
  constexpr const char* range = "-62167219200..2005949145599";
  std::int64_t ms = 0;
  if constexpr (std::is_floating_point_v<T>) {
    const double r = std::round(static_cast<double>(v) * 1000.0);
    if (!(r >= kFirstDtSecond * 1000.0 && r <= kLastDtSecond * 1000.0 + 999.0)) outsideRange(c, v, type, range, site);
    ms = static_cast<std::int64_t>(r);
  } else {
    if (std::cmp_less(v, kFirstDtSecond) || std::cmp_greater(v, kLastDtSecond)) outsideRange(c, v, type, range, site);
    ms = static_cast<std::int64_t>(v) * 1000;
  }
  const DT epoch{0, std::uint64_t{1970} << 16 | 1u << 8 | 1u};
  return addDt(c, epoch, ms * 1000);
}
/// X_TO_TOD: v counts milliseconds since midnight (a real is rounded to the
/// millisecond), the inverse of TOD_TO_X.
template <class T> std::uint64_t todFromMs(Context& c, T v, Site site) {
  constexpr const char* range = "0..86399999";
  std::int64_t ms = 0;
  if constexpr (std::is_floating_point_v<T>) {
    const double r = std::round(static_cast<double>(v));
    if (!(r >= 0.0 && r <= 86399999.0)) outsideRange(c, v, "TOD", range, site);
    ms = static_cast<std::int64_t>(r);
  } else {
    if (std::cmp_less(v, 0) || std::cmp_greater(v, 86399999)) outsideRange(c, v, "TOD", range, site);
    ms = static_cast<std::int64_t>(v);
  }
  return addTod(c, 0, ms * 1000);
}
/// TOD_TO_X: milliseconds since midnight; integers wrap into T.
template <class T> T msOfDay(Context& c, std::uint64_t tod) {
  return static_cast<T>(subTodTod(c, tod, 0) / 1000);
}

/// A variable of a program: the frame holds the address of its value in the
/// program's static block.
template <class T> T& slot(unsigned char* frame, std::size_t offset) {
  unsigned char* p = nullptr;
  std::memcpy(&p, frame + offset, sizeof p);
  return *reinterpret_cast<T*>(p);
}
template <class T> T& at(unsigned char* memory, std::size_t offset) { return *reinterpret_cast<T*>(memory + offset); }

/// A global read on its own, outside a locked statement.
template <class T> T locked(Context& c, const T& v) {
  GlobalLock lock(c);
  return v;
}

/// A function block's frame holds the address of its instance.
inline void setInstance(const Call& call, void* instance) { std::memcpy(call.frame(), &instance, sizeof instance); }

}  // namespace kv
)CPP";
}

}  // namespace kivo::stc::codegen
