#include <Pt/Net/Endpoint.h>

#include <charconv>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Pt::Net {

namespace {

std::string withoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string Endpoint::toString() const {
  const bool bareIPv6 = !host_.empty() && host_.find(':') != std::string::npos && host_.front() != '[';
  return (bareIPv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

Endpoint Endpoint::parse(const std::string& text, const std::string& defaultHost) {
  const auto bad = [&text] { return std::invalid_argument("not HOST:PORT: '" + text + "'"); };
  std::string host;
  std::string port = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    // An IPv6 literal needs its brackets, or its colons read as the port's.
    if (bracketed) {
      host = host.substr(1, host.size() - 2);
      if (host.empty()) throw bad();
    } else if (host.find_first_of(":[]") != std::string::npos) {
      throw bad();
    }
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) throw bad();
  if (host.empty()) host = defaultHost;
  return Endpoint(host, static_cast<std::uint16_t>(value));
}

bool Endpoint::isLoopback() const {
  const std::string host = withoutBrackets(host_);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace Pt::Net
