#pragma once

#include <Pt/Net/Endpoint.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace Pt::System::posix {

/// The system's text for an errno value.
std::string errorText(int err);
/// Throws IOError "<operation>: <system text>".
[[noreturn]] void throwIOError(const std::string& operation, int err);

/// The end of a blocking operation's time budget (or none).
class Deadline {
public:
  explicit Deadline(int timeoutMs);
  /// Milliseconds left for poll(): -1 without a time-out, otherwise >= 0.
  int remainingMs() const;

private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

/// Waits until fd reports one of events (or an error or hang-up); false
/// when the deadline passed first.
bool waitReady(int fd, short events, const Deadline& deadline);

/// True for the errno values that mean "try again later".
bool wouldBlock(int err);

}  // namespace Pt::System::posix

namespace Pt::Net::detail {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

/// The addresses of an endpoint, in the resolver's order. On failure the
/// list is empty and error holds the resolver's text.
std::vector<Address> resolve(const Endpoint& endpoint, bool passive, std::string& error);

Endpoint endpointOf(const sockaddr* address, socklen_t length);
Endpoint localEndpointOf(int fd);
Endpoint peerEndpointOf(int fd);

}  // namespace Pt::Net::detail
