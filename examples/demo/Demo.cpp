// The native image of the Demo unit (demo.json), written the way the
// compiler emits code: one entry point per program, named after it; a line
// report before every statement; global memory only under the global lock;
// checked addresses; the function block call on a frame of its own,
// bracketed by enterCall / leaveCall.
//
// The source it stands for:
//
//   PROGRAM Main
//   VAR cycle : UDINT; toggle : BOOL; ramp : REAL; motor : MotorData;
//       history : ARRAY[0..7] OF INT; onDelay : TON; started : BOOL; END_VAR
//   VAR_OUTPUT delayDone : BOOL; END_VAR
//    1  IF NOT started THEN
//    2    startCount := startCount + 1;
//    3    started := TRUE;
//    4    MESSAGE(1, CONCAT('Demo started, start number ', UDINT_TO_STRING(startCount)));
//       END_IF;
//    5  cycle := cycle + 1;
//    6  toggle := NOT toggle;
//    7  ramp := ramp + 0.25;
//    8  IF ramp >= 100.0 THEN
//    9    ramp := 0.0;
//       END_IF;
//   10  motor.speed := ramp * 15.0;
//   11  motor.running := ramp >= 25.0;
//   12  motor.level := REAL_TO_UINT(ramp * 10.0);
//   13  history[cycle MOD 8] := REAL_TO_INT(ramp);
//   14  onDelay(IN := motor.running, PT := T#2s);
//   15  IF onDelay.Q AND NOT delayDone THEN
//   16    MESSAGE(1, 'motor running for 2 s');
//       END_IF;
//   17  delayDone := onDelay.Q;
//   18  gTotalCycles := gTotalCycles + 1;
//   END_PROGRAM
//
//   FUNCTION_BLOCK TON   (on-delay timer)
//   VAR_INPUT IN : BOOL; PT : TIME; END_VAR
//   VAR_OUTPUT Q : BOOL; ET : TIME; END_VAR
//   VAR startTime : LINT; timing : BOOL; END_VAR
//    1  IF NOT IN THEN
//    2    timing := FALSE; Q := FALSE; ET := T#0s; RETURN;
//       END_IF;
//    3  IF NOT timing THEN timing := TRUE; startTime := now; END_IF;
//    4  ET := MIN(now - startTime, PT);
//    5  Q := ET >= PT;
//   END_FUNCTION_BLOCK
#include <kivo/native/Compiled.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using kivo::native::checked;
using kivo::native::GlobalLock;
using kivo::native::globalVar;
using kivo::native::line;
using kivo::native::persistentVar;
using kivo::native::staticVar;
using kivo::vm::Context;

namespace {

// Offsets from demo.json. Main keeps every variable in its static block;
// its frame holds their addresses.
constexpr std::size_t kCycle = 0;
constexpr std::size_t kToggle = 8;
constexpr std::size_t kRamp = 16;
constexpr std::size_t kMotor = 24;
constexpr std::size_t kHistory = 32;
constexpr std::size_t kOnDelay = 40;
constexpr std::size_t kDelayDone = 48;
constexpr std::size_t kStarted = 56;

// MotorData members.
constexpr std::size_t kSpeed = 0;
constexpr std::size_t kRunning = 4;
constexpr std::size_t kLevel = 6;

// TON instance members.
constexpr std::size_t kIn = 0;
constexpr std::size_t kPt = 8;
constexpr std::size_t kQ = 16;
constexpr std::size_t kEt = 24;
constexpr std::size_t kStartTime = 32;
constexpr std::size_t kTiming = 40;

// Global memories.
constexpr std::size_t kTotalCycles = 0;  // ULINT, global memory
constexpr std::size_t kStartCount = 0;   // UDINT, persistent global memory

// TON's body; its frame holds the address of the instance.
void tonBody(unsigned char* frame, Context& c) {
  unsigned char* self = nullptr;
  std::memcpy(&self, &checked<unsigned char>(c, frame), sizeof self);
  line(c, 1);
  if (!checked<bool>(c, self + kIn)) {
    line(c, 2);
    checked<bool>(c, self + kTiming) = false;
    checked<bool>(c, self + kQ) = false;
    checked<std::int64_t>(c, self + kEt) = 0;
    return;
  }
  line(c, 3);
  const std::int64_t now = c.getSystemTicks();
  if (!checked<bool>(c, self + kTiming)) {
    checked<bool>(c, self + kTiming) = true;
    checked<std::int64_t>(c, self + kStartTime) = now;
  }
  line(c, 4);
  const std::int64_t pt = checked<std::int64_t>(c, self + kPt);
  checked<std::int64_t>(c, self + kEt) = std::min(now - checked<std::int64_t>(c, self + kStartTime), pt);
  line(c, 5);
  checked<bool>(c, self + kQ) = checked<std::int64_t>(c, self + kEt) >= pt;
}

constexpr kivo::native::Pou kMain{"Main", 0, 0};
// TON's frame holds the address of its instance.
constexpr kivo::native::Pou kTon{"TON", 8, 0};

// A call of TON on instance from Main's line: its frame on the stack for
// the duration of the call.
void callTon(Context& c, unsigned char* instance, int callLine) {
  kivo::native::Call call(c, kTon, kMain, callLine);
  std::memcpy(call.frame(), &instance, sizeof instance);
  tonBody(call.frame(), c);
}

}  // namespace

KIVO_PROGRAM(Main) {
  Context& c = *ctx;
  auto& cycle = staticVar<std::uint32_t>(c, frame, kCycle);
  auto& toggle = staticVar<bool>(c, frame, kToggle);
  auto& ramp = staticVar<float>(c, frame, kRamp);
  unsigned char* motor = &staticVar<unsigned char>(c, frame, kMotor);
  unsigned char* history = &staticVar<unsigned char>(c, frame, kHistory);
  unsigned char* onDelay = &staticVar<unsigned char>(c, frame, kOnDelay);
  auto& delayDone = staticVar<bool>(c, frame, kDelayDone);
  auto& started = staticVar<bool>(c, frame, kStarted);

  line(c, 1);
  if (!started) {
    line(c, 2);
    std::uint32_t starts = 0;
    {
      GlobalLock lock(c);
      starts = ++persistentVar<std::uint32_t>(c, kStartCount);
    }
    line(c, 3);
    started = true;
    line(c, 4);
    char digits[20];
    c.message(1, "Demo started, start number " + std::string(digits, c.formatInt(digits, starts)));
  }
  line(c, 5);
  ++cycle;
  line(c, 6);
  toggle = !toggle;
  line(c, 7);
  ramp += 0.25f;
  line(c, 8);
  if (ramp >= 100.0f) {
    line(c, 9);
    ramp = 0.0f;
  }
  line(c, 10);
  checked<float>(c, motor + kSpeed) = ramp * 15.0f;
  line(c, 11);
  checked<bool>(c, motor + kRunning) = ramp >= 25.0f;
  line(c, 12);
  checked<std::uint16_t>(c, motor + kLevel) = static_cast<std::uint16_t>(ramp * 10.0f);
  line(c, 13);
  constexpr kivo::native::Site kLine13{"Main", 13};
  const std::size_t slot = kivo::native::arrayIndex(kivo::native::modulo(cycle, 8u, kLine13), 0, 7, kLine13);
  checked<std::int16_t>(c, history + 2 * slot) = static_cast<std::int16_t>(ramp);
  line(c, 14);
  checked<bool>(c, onDelay + kIn) = checked<bool>(c, motor + kRunning);
  checked<std::int64_t>(c, onDelay + kPt) = 2000000;
  callTon(c, onDelay, 14);
  line(c, 15);
  if (checked<bool>(c, onDelay + kQ) && !delayDone) {
    line(c, 16);
    c.message(1, "motor running for 2 s");
  }
  line(c, 17);
  delayDone = checked<bool>(c, onDelay + kQ);
  line(c, 18);
  GlobalLock lock(c);
  globalVar<std::uint64_t>(c, kTotalCycles) += 1;
}
