// Feeds arbitrary bytes to a remote-access client as everything a
// controller sends on one connection: the peer writes the input, ends its
// side and reads whatever the client asks until the client goes. The
// client opens (device information, program list, image), then, if that
// worked, reads, writes and synchronises the variables it downloaded,
// starts, stops, asks the status and reloads. Nothing may crash, leak or
// touch memory outside the mirror; failures are the client's results.
#include <kivo/ga/client/ClientImpl.h>

#include <kivo/vm/Variable.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace {

using kivo::ga::client::ClientImpl;

// A loopback listener for the whole run.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port = ntohs(address.sin_port);
  }
  int fd = -1;
  int port = 0;
};

const Listener& listener() {
  static const Listener instance;
  return instance;
}

// The fuzzer's timers interrupt system calls: those are retried, so that
// an input always arrives whole.
void serve(const std::uint8_t* data, std::size_t size) {
  int peer;
  do peer = ::accept(listener().fd, nullptr, nullptr);
  while (peer < 0 && errno == EINTR);
  if (peer < 0) return;
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(peer, sink, sizeof sink, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(peer);
}

void exercise(ClientImpl& client) {
  std::vector<KivoGaMemInfo_t> ranges;
  for (int i = 0; i < client.variableCount() && i < 6; ++i) {
    const kivo::vm::Variable* v = client.variable(i);
    ranges.push_back({v->memorySection(), v->linearOffset(), v->size()});
  }
  ranges.push_back({0, 0, 1});
  ranges.push_back({KIVO_GA_MEMORY_GLOBAL, 0, 4});
  for (const KivoGaMemInfo_t& r : ranges) {
    if (const unsigned char* at = client.read(r.memoryBase, r.offset, r.size)) {
      volatile unsigned char sink = at[r.size - 1];
      (void)sink;
      client.write(r.memoryBase, r.offset, at, r.size);
    }
  }
  std::vector<const KivoGaMemInfo_t*> list;
  for (const KivoGaMemInfo_t& r : ranges) list.push_back(&r);
  client.synch(list, true);
  client.synch(list, false);
  client.status();
  client.start();
  client.stop();
  try {
    client.reload();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::thread peer(serve, data, size);
  {
    // The peer closes its side after the input, so the limits are a safety
    // net, not part of a normal run.
    ClientImpl client(ClientImpl::Limits{2000, 2000});
    try {
      client.open("127.0.0.1", listener().port);
      exercise(client);
    } catch (const std::exception&) {
      // A failed download is the client's documented answer.
    }
  }
  peer.join();
  return 0;
}
