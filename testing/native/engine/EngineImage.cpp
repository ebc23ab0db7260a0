// The engine's test application, written the way the compiler emits code:
// one entry point per program, a line report before every statement, the
// global lock around global memory, checked addresses, and function block
// calls bracketed by enterCall / leaveCall on a frame of their own.
#include <kivo/native/Compiled.h>

#include <cstdint>
#include <string>

using kivo::native::checked;
using kivo::native::frameVar;
using kivo::native::GlobalLock;
using kivo::native::globalVar;
using kivo::native::line;
using kivo::native::persistentVar;
using kivo::native::sectionVar;
using kivo::native::staticVar;
using kivo::vm::Context;

namespace {

// Global memory offsets (engine.json).
constexpr std::size_t kCount = 0;
constexpr std::size_t kLevel = 8;
constexpr std::size_t kStarts = 0;

// FUNCTION_BLOCK Adder: OUT := IN * 2; calls := calls + 1 (in its static
// section). Its frame holds the address of the instance.
void adderBody(unsigned char* frame, Context& c) {
  unsigned char* instance = nullptr;
  std::memcpy(&instance, &checked<unsigned char>(c, frame), sizeof instance);
  line(c, 30);
  // DINT arithmetic wraps, as the compiled code of the PLC does.
  const auto in = static_cast<std::uint32_t>(checked<std::int32_t>(c, instance));
  checked<std::int32_t>(c, instance + 4) = static_cast<std::int32_t>(in * 2u);
  line(c, 31);
  sectionVar<std::uint32_t>(c, 0) += 1;
}

// A call of Adder on instance, from the caller's line: a frame of 8 bytes
// on the stack for the duration of the call.
void callAdder(Context& c, unsigned char* instance, int callLine, const std::string& caller) {
  unsigned char* callerFrame = c.frameBase();
  unsigned char* frame = c.stackPtr();
  checked<unsigned char>(c, frame + 7);  // stack overflow is an access violation
  std::memcpy(frame, &instance, sizeof instance);
  c.setFrameBase(frame);
  c.setStackPtr(frame + 8);
  c.enterCall("Adder", callLine);
  c.enterFunction("Adder", 8);
  adderBody(frame, c);
  c.enterFunction(caller, 0);
  c.leaveCall();
  c.setStackPtr(frame);
  c.setFrameBase(callerFrame);
}

}  // namespace

// PROGRAM Counter: tick (frame, starts from the image every cycle), count,
// total, level (static block, carried from cycle to cycle), the global
// counter and the persistent start counter.
KIVO_PROGRAM(Counter) {
  Context& c = *ctx;
  line(c, 10);
  frameVar<std::int32_t>(c, frame, 0) += 1;
  line(c, 11);
  staticVar<std::int32_t>(c, frame, 8) += 1;
  line(c, 12);
  staticVar<std::int64_t>(c, frame, 16) += frameVar<std::int32_t>(c, frame, 0);
  line(c, 13);
  {
    GlobalLock lock(c);
    globalVar<std::int32_t>(c, kCount) += 1;
    globalVar<float>(c, kLevel) = static_cast<float>(globalVar<std::int32_t>(c, kCount)) * 0.5f;
  }
  line(c, 14);
  staticVar<float>(c, frame, 24) = static_cast<float>(staticVar<std::int32_t>(c, frame, 8)) * 0.5f;
  line(c, 15);
  {
    GlobalLock lock(c);
    if (globalVar<std::int32_t>(c, kCount) == 1) persistentVar<std::uint32_t>(c, kStarts) += 1;
  }
}

// PROGRAM Caller: x := x + 1; adder(IN := x); x := adder.OUT.
KIVO_PROGRAM(Caller) {
  Context& c = *ctx;
  std::int32_t& x = staticVar<std::int32_t>(c, frame, 0);
  unsigned char* adder = &staticVar<unsigned char>(c, frame, 8);
  line(c, 20);
  x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + 1u);
  line(c, 21);
  checked<std::int32_t>(c, adder) = x;
  callAdder(c, adder, 21, "Caller");
  line(c, 22);
  x = checked<std::int32_t>(c, adder + 4);
}

// PROGRAM Messenger: a level-0 message (never posted), then "cycle N".
KIVO_PROGRAM(Messenger) {
  Context& c = *ctx;
  std::int32_t& n = staticVar<std::int32_t>(c, frame, 0);
  line(c, 40);
  c.message(0, "silent");
  line(c, 41);
  n += 1;
  c.message(1, "cycle " + std::to_string(n));
}

// PROGRAM Resolver: sum := helperAdd(sum, 2), from a library bound at run
// time.
KIVO_PROGRAM(Resolver) {
  Context& c = *ctx;
  line(c, 50);
  auto add = reinterpret_cast<int (*)(int, int)>(c.resolveSymbol(KIVO_NATIVE_HELPER, "helperAdd"));
  std::int32_t& sum = staticVar<std::int32_t>(c, frame, 0);
  line(c, 51);
  sum = add(sum, 2);
}

// PROGRAM Violator: reads through a pointer that leads nowhere.
KIVO_PROGRAM(Violator) {
  Context& c = *ctx;
  line(c, 60);
  frameVar<std::int32_t>(c, frame, 0) = 1;
  line(c, 61);
  unsigned char outside = 0;
  c.verifyAddress(&outside, 61, 7);
}

// Programs without statements: the cost of a cycle itself.
KIVO_PROGRAM(Idle) {
  (void)frame;
  (void)ctx;
}

KIVO_PROGRAM(Bulk) {
  (void)frame;
  (void)ctx;
}
