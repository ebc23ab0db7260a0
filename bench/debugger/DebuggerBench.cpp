// Round trips over loopback through the debugger server, each alternating
// with a plain POSIX TCP ping-pong of the same sizes in the same loop:
// - a set-breakpoint command to its OK (the breakpoint is removed again
//   outside the measured time, so the list does not grow);
// - continue to the next stopped message, with the program running
//   continuously and hitting the breakpoint again at once.
#include <kivo/vm/Debugger.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/debugger/Protocol.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::vm::debugger;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

void sendAll(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

void receiveAll(int fd, unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, buf + done, n - done, 0);
    if (got <= 0) throw std::runtime_error("recv failed");
    done += static_cast<std::size_t>(got);
  }
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  noDelay(fd);
  return fd;
}

/// The baseline: a thread that answers every request of requestSize bytes
/// with replySize bytes, over blocking POSIX sockets.
class PingPongServer {
public:
  PingPongServer(std::size_t requestSize, std::size_t replySize) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("listen failed");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, requestSize, replySize] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      noDelay(fd);
      Bytes request(requestSize), reply(replySize, 1);
      try {
        for (;;) {
          receiveAll(fd, request.data(), request.size());
          sendAll(fd, reply);
        }
      } catch (const std::exception&) {
        // the client has gone
      }
      ::close(fd);
    });
  }
  ~PingPongServer() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// The engine's test program Counter in a machine under a debugger, run
/// cycle after cycle on a thread of its own.
class DebuggedProgram {
public:
  DebuggedProgram() {
    std::ifstream in(KIVO_ENGINE_IMAGE, std::ios::binary);
    unit_ = VirtualMachine::load(in, {}, true, true);
    if (unit_ == nullptr) throw std::runtime_error("cannot load " + std::string(KIVO_ENGINE_IMAGE));
    unit_->setFile(KIVO_ENGINE_IMAGE);
    instance_ = VirtualMachine::loadProgram(*unit_, "Counter", true);
    symbols_.attach(*unit_, {instance_});
    machine_.init(4096, symbols_);
    debugger_ = std::make_unique<Debugger>(machine_);
    debugger_->setup("127.0.0.1", 0);
    debugger_->start(*instance_);
    thread_ = std::thread([this] {
      while (!quit_.load(std::memory_order_acquire)) debugger_->executeProgram();
    });
  }
  ~DebuggedProgram() {
    quit_.store(true, std::memory_order_release);
    debugger_->close();  // lets a stopped program go
    thread_.join();
    debugger_.reset();
    VirtualMachine::unloadProgram(instance_);
    VirtualMachine::unload(unit_);
  }
  std::uint16_t port() const { return debugger_->port(); }

private:
  Unit* unit_ = nullptr;
  ProgramInfo* instance_ = nullptr;
  SymbolManager symbols_;
  VirtualMachine machine_;
  std::unique_ptr<Debugger> debugger_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

Command point(CommandCode code, const std::string& function, int line) {
  Command c;
  c.code = code;
  c.function = function;
  c.line = line;
  return c;
}

// A breakpoint on a line that Counter never reports.
const Bytes& setCommand() {
  static const Bytes bytes = encodeCommand(point(CommandCode::SetBreakpoint, "Counter", 99));
  return bytes;
}
const Bytes& removeCommand() {
  static const Bytes bytes = encodeCommand(point(CommandCode::RemoveBreakpoint, "Counter", 99));
  return bytes;
}

/// One round trip: the request, then exactly replySize bytes back.
double roundTrip(int fd, const Bytes& request, Bytes& reply, std::size_t replySize) {
  const auto start = Clock::now();
  sendAll(fd, request);
  receiveAll(fd, reply.data(), replySize);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Alternates a round trip through the debugger (the measured time) with
/// one of the ping-pong of the same sizes, so that both see the same load
/// of the machine; the counters give both means and their ratio.
void compare(benchmark::State& state, int debugFd, int pingFd, const Bytes& request, std::size_t replySize,
             const Bytes& cleanup) {
  Bytes reply(replySize + 1);
  double debugTotal = 0, pingTotal = 0;
  for (auto _ : state) {
    const double debug = roundTrip(debugFd, request, reply, replySize);
    state.SetIterationTime(debug);
    debugTotal += debug;
    pingTotal += roundTrip(pingFd, request, reply, replySize);
    if (!cleanup.empty()) roundTrip(debugFd, cleanup, reply, 1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["debugger_us"] = debugTotal / n * 1e6;
  state.counters["pingpong_us"] = pingTotal / n * 1e6;
  state.counters["ratio"] = pingTotal > 0 ? debugTotal / pingTotal : 0;
}

const Bytes& stoppedMessage() {
  static const Bytes bytes = encodeStopped(12, "Counter");
  return bytes;
}

void BM_SetBreakpointToOk(benchmark::State& state) {
  DebuggedProgram program;
  PingPongServer ping(setCommand().size(), 1);
  const int debugFd = connectTo(program.port());
  const int pingFd = connectTo(ping.port());
  compare(state, debugFd, pingFd, setCommand(), 1, removeCommand());
  ::close(pingFd);
  ::close(debugFd);
}

void BM_ContinueToStopped(benchmark::State& state) {
  DebuggedProgram program;
  PingPongServer ping(1, stoppedMessage().size());
  const int debugFd = connectTo(program.port());
  const int pingFd = connectTo(ping.port());
  sendAll(debugFd, encodeCommand(point(CommandCode::SetBreakpoint, "Counter", 12)));
  Bytes first(1 + stoppedMessage().size());
  receiveAll(debugFd, first.data(), first.size());  // OK, then the first stop
  compare(state, debugFd, pingFd, Bytes{static_cast<unsigned char>(CommandCode::Continue)}, stoppedMessage().size(),
          {});
  sendAll(debugFd, encodeCommand(point(CommandCode::ClearBreakpoints, "", 0)));
  ::close(pingFd);
  ::close(debugFd);
}

BENCHMARK(BM_SetBreakpointToOk)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContinueToStopped)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
