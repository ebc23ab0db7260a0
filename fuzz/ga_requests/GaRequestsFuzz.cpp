// Feeds arbitrary bytes to the remote access server as everything one
// client sends on a connection: the input goes out at once, the client
// side ends, and the answers are read until the server closes. The server
// serves the sample unit with two program instances. Nothing may crash,
// leak, or touch memory outside the application's memories; and whatever
// came, the server must still answer a well-formed request afterwards.
#include <kivo/ga/Protocol.h>
#include <kivo/ga/server/GaServer.h>

#include <kivo/ga/server/test/ServedUnit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace protocol = kivo::ga::protocol;
using kivo::ga::server::GaServer;
using kivo::ga::server::test::ServedUnit;

struct Served {
  Served() : unit({"Main", "Main"}), server(unit) { server.start(Pt::Net::Endpoint("127.0.0.1", 0)); }
  ServedUnit unit;
  GaServer server;
};

Served& served() {
  static Served* instance = new Served;  // lives for the whole run
  return *instance;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ga_requests: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

int connectToServer() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(served().server.localEndpoint().port());
  int r;
  do r = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR && fd >= 0);
  if (r != 0) fail("cannot connect");
  // Closed with a reset: thousands of runs leave no ports waiting.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return fd;
}

// The fuzzer's timers interrupt system calls: those are retried.
ssize_t sendSome(int fd, const void* data, std::size_t n) {
  ssize_t r;
  do r = ::send(fd, data, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t receiveSome(int fd, void* into, std::size_t n) {
  ssize_t r;
  do r = ::recv(fd, into, n, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

void drain(int fd) {
  char sink[65536];
  while (receiveSome(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connectToServer();
  // Answers are read while the input goes out, so that neither side
  // waits on a full buffer.
  std::thread reader(drain, fd);
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = sendSome(fd, data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);

  // The server still serves.
  const int probe = connectToServer();
  protocol::Frame status;
  protocol::encodeRequest(status, protocol::Request::RequestStatus);
  if (sendSome(probe, status.data(), status.size()) != static_cast<ssize_t>(status.size()))
    fail("cannot send the status request");
  unsigned char answer[9];
  std::size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = receiveSome(probe, answer + got, sizeof answer - got);
    if (n <= 0) fail("no answer to the status request");
    got += static_cast<std::size_t>(n);
  }
  if (answer[0] != 106) fail("a wrong answer to the status request");
  ::close(probe);
  return 0;
}
