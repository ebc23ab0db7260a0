#include "codegen/Prelude.h"

namespace kivo::stc::codegen {

// The helpers every generated native image shares. They are written into
// each image so that it needs nothing of the kit beyond the context.
const char* prelude() {
  return R"CPP(#include <kivo/vm/Context.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#define KIVO_PROGRAM(name) \
  extern "C" __attribute__((visibility("default"))) void name(unsigned char* frame, kivo::vm::Context* ctx)

namespace kv {

using kivo::vm::Context;

/// Ends the cycle: the runtime reports the text as the program's failure.
[[noreturn]] inline void fail(const char* code, const std::string& what, const char* pou, int line) {
  throw std::runtime_error(std::string("Runtime error ") + code + ": " + what + " in '" + pou + "' line " +
                           std::to_string(line));
}

inline void line(Context& c, int n) {
  c.setLine(static_cast<std::uint64_t>(n));
  c.updateLine(n);
}

// Integer arithmetic wraps in the width of its type.
template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;
template <class T> T add(T a, T b) { return static_cast<T>(static_cast<Wide<T>>(a) + static_cast<Wide<T>>(b)); }
template <class T> T sub(T a, T b) { return static_cast<T>(static_cast<Wide<T>>(a) - static_cast<Wide<T>>(b)); }
template <class T> T mul(T a, T b) { return static_cast<T>(static_cast<Wide<T>>(a) * static_cast<Wide<T>>(b)); }
template <class T> T neg(T a) { return static_cast<T>(Wide<T>{0} - static_cast<Wide<T>>(a)); }
template <class T> T div(T a, T b, const char* pou, int line) {
  if (b == 0) fail("R1010", "Division by zero", pou, line);
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return neg(a);
  }
  return static_cast<T>(a / b);
}
template <class T> T mod(T a, T b, const char* pou, int line) {
  if (b == 0) fail("R1010", "Division by zero (MOD)", pou, line);
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return 0;
  }
  return static_cast<T>(a % b);
}
template <class T> T shiftNot(T a) { return static_cast<T>(~static_cast<Wide<T>>(a)); }
template <class T> T expt(T a, double b) { return static_cast<T>(std::pow(a, b)); }

/// The position in the array's storage of index i of a dimension lo..hi.
inline std::int64_t index(std::int64_t i, std::int64_t lo, std::int64_t hi, const char* pou, int line) {
  if (i < lo || i > hi) {
    fail("R1011", "Array index " + std::to_string(i) + " outside " + std::to_string(lo) + ".." + std::to_string(hi),
         pou, line);
  }
  return i - lo;
}

/// A value assigned to a subrange variable.
template <class T> T range(T v, std::int64_t lo, std::int64_t hi, const char* pou, int line) {
  const auto x = static_cast<std::int64_t>(v);
  if ((std::is_unsigned_v<T> && sizeof(T) == 8 && static_cast<std::uint64_t>(v) > 0x7fffffffffffffffu) || x < lo ||
      x > hi) {
    fail("R1012", "Value " + std::to_string(v) + " outside the subrange " + std::to_string(lo) + ".." +
                      std::to_string(hi),
         pou, line);
  }
  return v;
}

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
  std::size_t n = 0;
  while (n < N && s.c[n] != 0) ++n;
  return {s.c, n};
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

template <class... Parts> std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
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

/// Holds the unit's global lock for a scope.
class Lock {
 public:
  explicit Lock(Context& c) : c_(c) { c_.lockGlobal(); }
  ~Lock() { c_.unlockGlobal(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Context& c_;
};
/// A global read on its own, outside a locked statement.
template <class T> T locked(Context& c, const T& v) {
  Lock lock(c);
  return v;
}

/// A call in a debug unit: the callee on the call stack with the caller's
/// line, and back to the caller when it returns (also by a runtime error).
class Call {
 public:
  Call(Context& c, const std::string& callee, int line, const std::string& caller) : c_(c), caller_(caller) {
    c_.enterCall(callee, line);
    c_.enterFunction(callee, 0);
  }
  ~Call() {
    c_.enterFunction(caller_, 0);
    c_.leaveCall();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Context& c_;
  const std::string& caller_;
};

/// The frame of a function-block call on the stack: the instance's address.
class Frame {
 public:
  Frame(Context& c, void* instance) : c_(c), base_(c.frameBase()), top_(c.stackPtr()) {
    c_.verifyAddress(top_ + sizeof instance - 1, static_cast<unsigned>(c_.line()), 0);  // a full stack
    std::memcpy(top_, &instance, sizeof instance);
    c_.setFrameBase(top_);
    c_.setStackPtr(top_ + sizeof instance);
  }
  ~Frame() {
    c_.setStackPtr(top_);
    c_.setFrameBase(base_);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  Context& c_;
  unsigned char* base_;
  unsigned char* top_;
};

}  // namespace kv
)CPP";
}

}  // namespace kivo::stc::codegen
