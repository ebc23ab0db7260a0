// PROGRAM Main: cycles := cycles + 1; doubled := 2 * setpoint;
//               gFlow := gLevel / 10.
#include <kivo/native/Compiled.h>

#include <cstdint>

using namespace kivo::native;

namespace {
constexpr std::size_t kLevel = 4, kFlow = 8;
}  // namespace

KIVO_PROGRAM(Main) {
  Context& c = *ctx;
  line(c, 1);
  staticVar<std::int32_t>(c, frame, 16) += 1;
  line(c, 2);
  staticVar<double>(c, frame, 8) = 2.0 * staticVar<float>(c, frame, 0);
  line(c, 3);
  GlobalLock lock(c);
  globalVar<double>(c, kFlow) = globalVar<std::uint16_t>(c, kLevel) / 10.0;
}
