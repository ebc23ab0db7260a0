#include "codegen/Prelude.h"

namespace kivo::stc::codegen {

// The helpers every generated native image shares beyond the kit's header
// for compiled code: texts, DATE_AND_TIME, conversions, FOR steps.
const char* prelude() {
  return R"CPP(#include <kivo/native/Compiled.h>
#include <kivo/vm/Context.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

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
  __extension__ typedef __int128 Wide128;
  const Wide128 n = static_cast<Wide128>(i) + static_cast<Wide128>(step);
  i = static_cast<T>(n);
  if (static_cast<Wide128>(i) != n) return false;
  return step >= 0 ? n <= static_cast<Wide128>(end) : n >= static_cast<Wide128>(end);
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
