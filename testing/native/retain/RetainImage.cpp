// An application with 64 KiB of retained memory, for the persist file's
// power-cut test and benchmark. Stamper writes the time of its cycle (the
// monotonic clock, in ns) into every element of `stamps` and counts the
// cycle in `cycles`, all under one hold of the global lock: a snapshot in
// which the elements differ is torn. Ticker only counts. Both post
// "running" on their first cycle. Crasher counts too, then writes to a page it
// may not touch on its fourth cycle, as broken compiled code would.
#include <kivo/native/Compiled.h>

#include <cstdint>
#include <ctime>

#include <sys/mman.h>

using kivo::native::GlobalLock;
using kivo::native::line;
using kivo::native::persistentVar;
using kivo::native::staticVar;
using kivo::vm::Context;

namespace {

constexpr std::size_t kStamps = 0;
constexpr std::size_t kStampCount = 8192;
constexpr std::size_t kCycles = 65536;

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void announce(Context& c, unsigned char* frame) {
  auto& started = staticVar<bool>(c, frame, 0);
  if (started) return;
  started = true;
  c.message(1, "running");
}

}  // namespace

KIVO_PROGRAM(Stamper) {
  Context& c = *ctx;
  line(c, 1);
  const std::int64_t now = monotonicNs();
  {
    GlobalLock lock(c);
    auto* stamps = &persistentVar<std::int64_t>(c, kStamps);
    persistentVar<std::int64_t>(c, kStamps + 8 * (kStampCount - 1));  // the last one is in the memory, too
    for (std::size_t i = 0; i < kStampCount; ++i) stamps[i] = now;
    persistentVar<std::uint64_t>(c, kCycles) += 1;
  }
  line(c, 2);
  announce(c, frame);
}

KIVO_PROGRAM(Ticker) {
  Context& c = *ctx;
  line(c, 1);
  {
    GlobalLock lock(c);
    persistentVar<std::uint64_t>(c, kCycles) += 1;
  }
  line(c, 2);
  announce(c, frame);
}

KIVO_PROGRAM(Crasher) {
  Context& c = *ctx;
  line(c, 1);
  std::uint64_t cycles = 0;
  {
    GlobalLock lock(c);
    cycles = persistentVar<std::uint64_t>(c, kCycles) += 1;
  }
  announce(c, frame);
  line(c, 3);
  if (cycles % 4 == 0) {
    // A page that may not be touched: the store faults for real.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
}
