#include <Pt/Net/Endpoint.h>

namespace Pt::Net {

std::string Endpoint::toString() const {
  const bool bareIPv6 = !host_.empty() && host_.find(':') != std::string::npos && host_.front() != '[';
  return (bareIPv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

}  // namespace Pt::Net
