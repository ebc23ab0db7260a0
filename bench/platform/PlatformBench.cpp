// The platform layer against what it wraps: signal emission against a
// std::function call, commitEvent delivery against a bare mutex/condition
// hand-off, and a 17-byte request / 5-byte answer over loopback through
// Pt::Net against plain POSIX sockets. Compare the pairs by ratio.

#include <Pt/BasicEvent.h>
#include <Pt/Net/Endpoint.h>
#include <Pt/Net/TcpServer.h>
#include <Pt/Net/TcpSocket.h>
#include <Pt/Signal.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Thread.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using Pt::Net::Endpoint;
using Pt::Net::TcpServer;
using Pt::Net::TcpSocket;
using Pt::System::AttachedThread;
using Pt::System::IODevice;
using Pt::System::MainLoop;

// Shared machines add noise that only ever slows a run down; with
// repetitions, the minimum is the steadiest figure to take ratios of.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

constexpr std::size_t kRequestSize = 17;
constexpr std::size_t kAnswerSize = 5;

// ---- signal emission per slot ---------------------------------------------

void BM_SignalEmit(benchmark::State& state) {
  const auto slots = static_cast<int>(state.range(0));
  Pt::Signal<int> signal;
  long sum = 0;
  for (int i = 0; i < slots; ++i) signal.connect([&sum](int v) { sum += v; });
  for (auto _ : state) {
    signal.send(1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(BM_SignalEmit)->Arg(1)->Arg(8)->ComputeStatistics("min", minimum);

void BM_StdFunctionCall(benchmark::State& state) {
  const auto slots = static_cast<int>(state.range(0));
  std::vector<std::function<void(int)>> calls;
  long sum = 0;
  for (int i = 0; i < slots; ++i) calls.emplace_back([&sum](int v) { sum += v; });
  for (auto _ : state) {
    for (const auto& call : calls) call(1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(BM_StdFunctionCall)->Arg(1)->Arg(8)->ComputeStatistics("min", minimum);

// ---- commitEvent to delivery on another thread ----------------------------

struct Ping : Pt::BasicEvent<Ping> {
  explicit Ping(long n) : number(n) {}
  long number;
};

void BM_CommitEventLatency(benchmark::State& state) {
  MainLoop loop;
  std::atomic<long> delivered{0};
  loop.route<Ping>([&](const Ping& p) { delivered.store(p.number, std::memory_order_release); });
  AttachedThread runner([&] { loop.run(); });
  runner.start();
  long n = 0;
  for (auto _ : state) {
    loop.commitEvent(Ping(++n));
    while (delivered.load(std::memory_order_acquire) != n) {
    }
  }
  loop.exit();
}
BENCHMARK(BM_CommitEventLatency)->UseRealTime()->ComputeStatistics("min", minimum);

// The least a cross-thread hand-off costs: a heap copy into a locked queue
// and a condition wake-up, the consumer taking it on its own thread.
void BM_CondvarHandoffLatency(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Ping>> queue;  // guarded by m
  bool stop = false;                        // guarded by m
  std::atomic<long> delivered{0};
  AttachedThread consumer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      auto item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      delivered.store(item->number, std::memory_order_release);
      lock.lock();
    }
  });
  consumer.start();
  long n = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(m);
      queue.push_back(std::make_unique<Ping>(++n));
    }
    cv.notify_one();
    while (delivered.load(std::memory_order_acquire) != n) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_one();
}
BENCHMARK(BM_CondvarHandoffLatency)->UseRealTime()->ComputeStatistics("min", minimum);

// ---- 17-byte request, 5-byte answer over loopback --------------------------

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void recvAll(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, buf, n, 0);
    check(k > 0, "recv");
    buf += k;
    n -= static_cast<std::size_t>(k);
  }
}

void sendAll(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, buf, n, MSG_NOSIGNAL);
    check(k > 0, "send");
    buf += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Blocking sockets on both ends, the answering end on its own thread.
void BM_RoundTripPosix(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  check(listener >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener, 1) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  check(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
  const int peer = ::accept(listener, nullptr, nullptr);
  check(peer >= 0, "accept");
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  AttachedThread answerer([peer] {
    char request[kRequestSize];
    const char answer[kAnswerSize] = {1, 2, 3, 4, 5};
    for (;;) {
      std::size_t got = 0;
      while (got < kRequestSize) {
        const ssize_t k = ::recv(peer, request + got, kRequestSize - got, 0);
        if (k <= 0) return;
        got += static_cast<std::size_t>(k);
      }
      sendAll(peer, answer, kAnswerSize);
    }
  });
  answerer.start();

  char request[kRequestSize] = {};
  char answer[kAnswerSize];
  for (auto _ : state) {
    sendAll(client, request, kRequestSize);
    recvAll(client, answer, kAnswerSize);
  }
  ::shutdown(client, SHUT_RDWR);
  answerer.join();
  ::close(client);
  ::close(peer);
  ::close(listener);
}
BENCHMARK(BM_RoundTripPosix)->UseRealTime()->ComputeStatistics("min", minimum);

// The answering end as a server would run it: on its own event loop,
// reading asynchronously and answering from the completion slot.
class LoopAnswerer {
public:
  explicit LoopAnswerer(TcpServer& server) : thread_([this] { loop_.run(); }) {
    peer_.setTimeout(2000);
    peer_.accept(server);
    peer_.setNoDelay(true);
    peer_.setActive(loop_);
    peer_.inputReady.connect(*this, &LoopAnswerer::onInput);
    peer_.outputReady.connect([](IODevice& d) { d.endWrite(); });
    peer_.beginRead(request_, sizeof request_);
    thread_.start();
  }
  ~LoopAnswerer() {
    loop_.exit();
    thread_.join();
  }

private:
  void onInput(IODevice& d) {
    const std::size_t n = d.endRead();
    if (n == 0) {
      loop_.exit();
      return;
    }
    got_ += n;
    if (got_ >= kRequestSize) {
      got_ = 0;
      if (d.isWriting()) d.endWrite();  // the last answer's signal may still be queued
      d.beginWrite(answer_, kAnswerSize);
    }
    d.beginRead(request_ + got_, kRequestSize - got_);
  }

  MainLoop loop_;
  TcpSocket peer_;
  char request_[kRequestSize] = {};
  const char answer_[kAnswerSize] = {1, 2, 3, 4, 5};
  std::size_t got_ = 0;
  AttachedThread thread_;
};

// Both ends on Pt::Net event loops; the asking end runs its loop for each
// exchange, as a client library does on its caller's thread.
void BM_RoundTripPtNetLoop(benchmark::State& state) {
  TcpServer server;
  server.listen(Endpoint("127.0.0.1", 0));
  MainLoop loop;
  TcpSocket client;
  client.setTimeout(2000);
  client.connect(server.localEndpoint());
  client.setNoDelay(true);
  client.setActive(loop);
  LoopAnswerer answerer(server);

  char request[kRequestSize] = {};
  char answer[kAnswerSize];
  std::size_t got = 0;
  client.outputReady.connect([](IODevice& d) { d.endWrite(); });
  client.inputReady.connect([&](IODevice& d) {
    const std::size_t n = d.endRead();
    if (n == 0) throw std::runtime_error("answerer went away");
    got += n;
    if (got < kAnswerSize)
      d.beginRead(answer + got, kAnswerSize - got);
    else
      loop.exit();
  });
  for (auto _ : state) {
    got = 0;
    client.beginWrite(request, kRequestSize);
    client.beginRead(answer, kAnswerSize);
    loop.run();
  }
  client.shutdown();
}
BENCHMARK(BM_RoundTripPtNetLoop)->UseRealTime()->ComputeStatistics("min", minimum);

// Both ends on blocking Pt::Net reads and writes.
void BM_RoundTripPtNetBlocking(benchmark::State& state) {
  TcpServer server;
  server.listen(Endpoint("127.0.0.1", 0));
  TcpSocket client, peer;
  client.setTimeout(2000);
  client.connect(server.localEndpoint());
  peer.setTimeout(2000);
  peer.accept(server);
  client.setNoDelay(true);
  peer.setNoDelay(true);
  peer.setTimeout(IODevice::kNoTimeout);

  AttachedThread answerer([&peer] {
    char request[kRequestSize];
    const char answer[kAnswerSize] = {1, 2, 3, 4, 5};
    for (;;) {
      std::size_t got = 0;
      while (got < kRequestSize) {
        const std::size_t k = peer.read(request + got, kRequestSize - got);
        if (k == 0) return;
        got += k;
      }
      for (std::size_t sent = 0; sent < kAnswerSize;) sent += peer.write(answer + sent, kAnswerSize - sent);
    }
  });
  answerer.start();

  char request[kRequestSize] = {};
  char answer[kAnswerSize];
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kRequestSize;) sent += client.write(request + sent, kRequestSize - sent);
    for (std::size_t got = 0; got < kAnswerSize;) got += client.read(answer + got, kAnswerSize - got);
  }
  client.shutdown();
  answerer.join();
}
BENCHMARK(BM_RoundTripPtNetBlocking)->UseRealTime()->ComputeStatistics("min", minimum);

}  // namespace

int main(int argc, char** argv) {
  // The library's hosts always run several threads, and a process that has
  // had a second thread pays for atomic reference counts and locks from
  // then on; measure everything in that state, whatever order runs it.
  AttachedThread([] {}).start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
