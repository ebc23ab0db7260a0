#include <Pt/Net/AcceptBackoff.h>

#include <stdexcept>

namespace Pt::Net {

AcceptBackoff::AcceptBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(first), longest_(longest) {
  if (first.count() <= 0 || longest < first)
    throw std::invalid_argument("accept back-off needs 0 < first delay <= longest delay");
}

std::chrono::milliseconds AcceptBackoff::failed() {
  std::chrono::milliseconds delay = first_;
  for (int i = 0; i < failuresInARow_ && delay < longest_; ++i) delay *= 2;
  if (failuresInARow_ < 64) ++failuresInARow_;
  return delay < longest_ ? delay : longest_;
}

}  // namespace Pt::Net
