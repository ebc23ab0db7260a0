#include "Posix.h"

#include <Pt/System/IOError.h>

#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace Pt::System::posix {

std::string errorText(int err) { return std::system_category().message(err); }

void throwIOError(const std::string& operation, int err) { throw IOError(operation + ": " + errorText(err)); }

Deadline::Deadline(int timeoutMs)
    : unlimited_(timeoutMs < 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}

int Deadline::remainingMs() const {
  if (unlimited_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool waitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, deadline.remainingMs());
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throwIOError("poll", errno);
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace Pt::System::posix

namespace Pt::Net::detail {

std::vector<Address> resolve(const Endpoint& endpoint, bool passive, std::string& error) {
  std::string host = endpoint.host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port());
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  std::vector<Address> addresses;
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? Pt::System::posix::errorText(errno) : ::gai_strerror(rc);
    return addresses;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    address.family = a->ai_family;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) error = "no usable address";
  return addresses;
}

Endpoint endpointOf(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return Endpoint(host, static_cast<std::uint16_t>(std::stoul(port)));
}

Endpoint localEndpointOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return endpointOf(reinterpret_cast<sockaddr*>(&storage), length);
}

Endpoint peerEndpointOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return endpointOf(reinterpret_cast<sockaddr*>(&storage), length);
}

}  // namespace Pt::Net::detail
