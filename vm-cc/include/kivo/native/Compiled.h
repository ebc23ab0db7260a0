#pragma once

// What compiled code does around its statements, in one place for the code
// the compiler generates and for hand-written native images: entry points
// named after their program, variables reached through the frame (frame
// accesses in it, the others through the pointer it holds), global memory
// under the global lock, line reports, address checks, checked array
// indices, integer division and subranges, wrapping integer arithmetic and
// the frame of a function block or function call.
//
// Everything here runs on the program's task thread with the context the
// runtime passed to the entry point.
//
// Runtime errors of compiled code (std::runtime_error; the cycle ends and
// nothing outside the variable has been touched). Each text begins
// "Runtime error R10NN: " and names the POU and the source line:
//
//   R1030  memory access violation (Context::verifyAddress, its own text)
//   R1031  array index outside the declared bounds
//            "Runtime error R1031: Array index 9 outside 0..7 in 'Main' line 13"
//   R1032  integer division or MOD by zero
//            "Runtime error R1032: Division by zero in 'Main' line 4"
//            "Runtime error R1032: MOD by zero in 'Main' line 5"
//   R1033  value outside its subrange
//            "Runtime error R1033: Value 12 outside the subrange 0..10 in 'Main' line 7"
//   R1034  no room on the stack for the frame of a call
//            "Runtime error R1034: Stack overflow calling 'TON' in 'Main' line 14"
//   R1035  a text that does not convert to the number or BOOL asked for
//            "Runtime error R1035: '12x' is not a DINT in 'Main' line 3"
//   R1036  a text position or length outside what the text allows
//            "Runtime error R1036: MID position 9 outside 1..6 in 'Main' line 5"
//   R1037  a MUX selector outside its inputs
//            "Runtime error R1037: MUX selector 3 outside 0..2 in 'Main' line 6"
//   R1038  a nibble beyond 9 in a BCD value, or a number without a BCD form
//            "Runtime error R1038: 16#1A is not a BCD value in 'Main' line 7"
//            "Runtime error R1038: -5 has no BCD form of that width in 'Main' line 8"
//   R1039  a value that the type a conversion goes to cannot hold
//            "Runtime error R1039: 86400000 is outside the TOD range 0..86399999 in 'Main' line 4"
//            "Runtime error R1039: character 16#20AC is outside the STRING range 16#0..16#FF in 'Main' line 6"

#include <kivo/vm/CcApi.h>
#include <kivo/vm/Context.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

/// The entry point of program name, as the runtime calls it.
#define KIVO_PROGRAM(name) \
  extern "C" __attribute__((visibility("default"))) void name(unsigned char* frame, kivo::vm::Context* ctx)

/// A plain exported C function of a native image or a run-time library.
#define KIVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace kivo::native {

using vm::Context;

/// Where a check is made, for the text of its runtime error: the POU as the
/// unit names it and the line in its source file.
struct Site {
  char const* pou;
  int line;
};

/// A POU as a call needs it: its name in the unit, the bytes its frame takes
/// on the stack (a multiple of 8 keeps the next frame aligned) and the size
/// of its static section (0 when it has none). text, when given, is the
/// same name made once as the text the runtime's call operations take, so
/// that a call passes it without building one; without it each call does.
struct Pou {
  char const* name;
  std::uint32_t frameSize;
  std::uint32_t staticSectionSize;
  std::string const* text = nullptr;
};

// The runtime errors; out of line so that checks cost a compare in the
// generated code.
[[noreturn]] KIVO_VM_CC_API void throwIndexError(Site site, std::int64_t index, std::int32_t lower,
                                                 std::int32_t upper);
[[noreturn]] KIVO_VM_CC_API void throwIndexError(Site site, std::uint64_t index, std::int32_t lower,
                                                 std::int32_t upper);
[[noreturn]] KIVO_VM_CC_API void throwDivisionByZero(Site site);
[[noreturn]] KIVO_VM_CC_API void throwModByZero(Site site);
[[noreturn]] KIVO_VM_CC_API void throwSubrangeError(Site site, std::int64_t value, std::int64_t lower,
                                                    std::int64_t upper);
[[noreturn]] KIVO_VM_CC_API void throwSubrangeError(Site site, std::uint64_t value, std::uint64_t lower,
                                                    std::uint64_t upper);
[[noreturn]] KIVO_VM_CC_API void throwStackOverflow(Site site, char const* callee);
[[noreturn]] KIVO_VM_CC_API void throwConversionError(Site site, char const* text, std::size_t size, char const* type);
[[noreturn]] KIVO_VM_CC_API void throwTextRangeError(Site site, char const* function, char const* what,
                                                     std::int64_t value, std::int64_t lower, std::int64_t upper);
[[noreturn]] KIVO_VM_CC_API void throwSelectorError(Site site, std::int64_t k, std::int64_t count);
[[noreturn]] KIVO_VM_CC_API void throwBcdError(Site site, std::uint64_t value);
[[noreturn]] KIVO_VM_CC_API void throwBcdRangeError(Site site, std::int64_t value);
/// value and range are the texts the message shows, type the target's name.
[[noreturn]] KIVO_VM_CC_API void throwConversionRangeError(Site site, char const* value, char const* type,
                                                           char const* range);

/// Reports statement line n, as compiled code of a debug unit does.
inline void line(Context& ctx, int n) {
  ctx.setLine(static_cast<std::uint64_t>(n));
  ctx.updateLine(n);
}

/// The checked address of a T at p: R1030 when p lies in no memory of the
/// context.
template <class T>
T& checked(Context& ctx, unsigned char* p, int code = 0) {
  ctx.verifyAddress(p, static_cast<unsigned>(ctx.line()), code);
  return *reinterpret_cast<T*>(p);
}

/// A variable of a frame access (Input, Temp): its value is in the frame.
template <class T>
T& frameVar(Context& ctx, unsigned char* frame, std::size_t offset) {
  return checked<T>(ctx, frame + offset);
}

/// Any other program variable: the frame holds the address of its value in
/// the program's static block.
template <class T>
T& staticVar(Context& ctx, unsigned char* frame, std::size_t offset) {
  unsigned char* slot = nullptr;
  std::memcpy(&slot, &checked<unsigned char>(ctx, frame + offset), sizeof slot);
  return checked<T>(ctx, slot);
}

/// A global at a byte offset of the global memory; hold a GlobalLock.
template <class T>
T& globalVar(Context& ctx, std::size_t offset) {
  return checked<T>(ctx, ctx.global() + offset);
}

/// A persistent global at a byte offset; hold a GlobalLock.
template <class T>
T& persistentVar(Context& ctx, std::size_t offset) {
  return checked<T>(ctx, ctx.globalPersist() + offset);
}

/// A variable of the current POU's static section.
template <class T>
T& sectionVar(Context& ctx, std::size_t offset) {
  return checked<T>(ctx, ctx.staticSection() + offset);
}

/// Holds the unit's global lock for a scope: global and persistent global
/// memory are touched only inside one, and for no longer than the
/// statement that needs them.
class GlobalLock {
public:
  explicit GlobalLock(Context& ctx) : ctx_(ctx) { ctx_.lockGlobal(); }
  ~GlobalLock() { ctx_.unlockGlobal(); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;

private:
  Context& ctx_;
};

/// The position of index i in a dimension declared lower..upper, counted
/// from 0; R1031 when i lies outside.
template <class I>
std::size_t arrayIndex(I i, std::int32_t lower, std::int32_t upper, Site site) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>, "an array index is an integer");
  if (std::cmp_less(i, lower) || std::cmp_greater(i, upper)) {
    if constexpr (std::is_signed_v<I>) {
      throwIndexError(site, static_cast<std::int64_t>(i), lower, upper);
    } else {
      throwIndexError(site, static_cast<std::uint64_t>(i), lower, upper);
    }
  }
  return static_cast<std::size_t>(static_cast<std::int64_t>(i) - lower);
}

namespace detail {

// The unsigned type in which T's arithmetic wraps without promotion to int.
template <class T>
using Wrapping = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <class T>
constexpr void requireInteger() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer arithmetic needs an integer type");
}

}  // namespace detail

/// Integer arithmetic that wraps in the width of T, as IEC integers do.
template <class T>
constexpr T add(T a, T b) {
  detail::requireInteger<T>();
  using W = detail::Wrapping<T>;
  return static_cast<T>(static_cast<W>(a) + static_cast<W>(b));
}

template <class T>
constexpr T sub(T a, T b) {
  detail::requireInteger<T>();
  using W = detail::Wrapping<T>;
  return static_cast<T>(static_cast<W>(a) - static_cast<W>(b));
}

template <class T>
constexpr T mul(T a, T b) {
  detail::requireInteger<T>();
  using W = detail::Wrapping<T>;
  return static_cast<T>(static_cast<W>(a) * static_cast<W>(b));
}

template <class T>
constexpr T neg(T a) {
  detail::requireInteger<T>();
  using W = detail::Wrapping<T>;
  return static_cast<T>(W{0} - static_cast<W>(a));
}

/// a / b truncated toward zero; R1032 when b is 0. The one quotient that
/// does not fit, the most negative value divided by -1, wraps to itself.
template <class T>
T divide(T a, T b, Site site) {
  detail::requireInteger<T>();
  if (b == 0) throwDivisionByZero(site);
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return neg(a);
  }
  return static_cast<T>(a / b);
}

/// a MOD b with the sign of a (a - (a / b) * b); R1032 when b is 0.
template <class T>
T modulo(T a, T b, Site site) {
  detail::requireInteger<T>();
  if (b == 0) throwModByZero(site);
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return T{0};
  }
  return static_cast<T>(a % b);
}

/// value itself when it lies in lower..upper, the bounds of a subrange of
/// T; R1033 otherwise. Check before storing, so that the variable keeps its
/// old value.
template <class T>
T subrange(T value, T lower, T upper, Site site) {
  detail::requireInteger<T>();
  if (value < lower || value > upper) {
    if constexpr (std::is_signed_v<T>) {
      throwSubrangeError(site, static_cast<std::int64_t>(value), static_cast<std::int64_t>(lower),
                         static_cast<std::int64_t>(upper));
    } else {
      throwSubrangeError(site, static_cast<std::uint64_t>(value), static_cast<std::uint64_t>(lower),
                         static_cast<std::uint64_t>(upper));
    }
  }
  return value;
}

/// How the end of a call's scope learns that the callee returned: by
/// itself, from the number of exceptions in flight, or because the code
/// said so with Call::returned(), which spares it that question.
struct ReturnsExplicitly {};
inline constexpr ReturnsExplicitly returnsExplicitly{};

/// The frame of one call of a function block or function, for the scope of
/// the call: it takes callee.frameSize bytes at the top of the stack
/// (R1034 when they do not fit; the bytes are not cleared) and makes them
/// the current frame. In a debug unit it also reports the call to the
/// runtime: enterCall with the callee's name and the caller's line, and
/// enterFunction for the callee, undone in the other order when the callee
/// returns, so that stepping and the call stack follow the call. Without
/// debug, only a callee with a static section is entered. When an
/// exception leaves the call, the frame is released but the call stack
/// keeps the entry, as it keeps the program's, so that it shows where the
/// cycle stopped. Made with returnsExplicitly, the return is reported by
/// returned(), which the code calls once the callee has returned; a scope
/// left without it is one an exception left.
class Call {
public:
  Call(Context& ctx, Pou const& callee, Pou const& caller, int callerLine, bool debug = true)
      : Call(ctx, callee, caller, callerLine, debug, std::uncaught_exceptions()) {}

  Call(Context& ctx, Pou const& callee, Pou const& caller, int callerLine, bool debug, ReturnsExplicitly)
      : Call(ctx, callee, caller, callerLine, debug, kExplicit) {}

  ~Call() {
    if (exceptions_ >= 0 && std::uncaught_exceptions() == exceptions_) reportReturn();
    ctx_.setStackPtr(frame_);
    ctx_.setFrameBase(callerFrame_);
  }

  /// The callee returned: the caller is the current function again and the
  /// call leaves the call stack. Once, and only with returnsExplicitly.
  void returned() {
    if (exceptions_ != kExplicit) return;
    exceptions_ = kReturned;
    reportReturn();
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  /// The callee's frame: callee.frameSize bytes.
  unsigned char* frame() const { return frame_; }

private:
  static constexpr int kExplicit = -1;
  static constexpr int kReturned = -2;

  Call(Context& ctx, Pou const& callee, Pou const& caller, int callerLine, bool debug, int exceptions)
      : ctx_(ctx),
        caller_(caller),
        callerFrame_(ctx.frameBase()),
        frame_(ctx.stackPtr()),
        entered_(debug || callee.staticSectionSize != 0),
        reported_(debug),
        exceptions_(exceptions) {
    const std::uint64_t used = static_cast<std::uint64_t>(frame_ - ctx.stackBase());
    if (used > ctx.stackSize() || ctx.stackSize() - used < callee.frameSize) {
      throwStackOverflow(Site{caller.name, callerLine}, callee.name);
    }
    ctx_.setFrameBase(frame_);
    ctx_.setStackPtr(frame_ + callee.frameSize);
    if (callee.text != nullptr) {
      if (reported_) ctx_.enterCall(*callee.text, callerLine);
      if (entered_) ctx_.enterFunction(*callee.text, callee.staticSectionSize);
    } else if (entered_) {
      const std::string name(callee.name);
      if (reported_) ctx_.enterCall(name, callerLine);
      ctx_.enterFunction(name, callee.staticSectionSize);
    }
  }

  void reportReturn() {
    if (entered_) {
      if (caller_.text != nullptr) {
        ctx_.enterFunction(*caller_.text, caller_.staticSectionSize);
      } else {
        ctx_.enterFunction(caller_.name, caller_.staticSectionSize);
      }
    }
    if (reported_) ctx_.leaveCall();
  }

  Context& ctx_;
  Pou caller_;
  unsigned char* callerFrame_;
  unsigned char* frame_;
  bool entered_;
  bool reported_;
  int exceptions_;
};

}  // namespace kivo::native
