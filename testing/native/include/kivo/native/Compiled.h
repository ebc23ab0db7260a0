#pragma once

// What compiled code does around every statement, in one place for the
// native test images: entry points named after their program, variables
// reached through the frame (frame accesses in it, the others through the
// pointer it holds), global memory under the global lock, line reports and
// address checks.

#include <kivo/vm/Context.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

/// The entry point of program name, as the runtime calls it.
#define KIVO_PROGRAM(name) \
  extern "C" __attribute__((visibility("default"))) void name(unsigned char* frame, kivo::vm::Context* ctx)

/// A plain exported C function of a native image or a run-time library.
#define KIVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace kivo::native {

using vm::Context;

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

/// Holds the unit's global lock for a scope.
class GlobalLock {
public:
  explicit GlobalLock(Context& ctx) : ctx_(ctx) { ctx_.lockGlobal(); }
  ~GlobalLock() { ctx_.unlockGlobal(); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;

private:
  Context& ctx_;
};

}  // namespace kivo::native
