// The remote access client against kivo-run --serve over loopback, each
// next to its baseline in alternating blocks of the same loop:
//   one 4-byte KivoGaClient_read against a bare blocking TCP exchange of the
//   same sizes (17-byte request, 9-byte answer, TCP_NODELAY), and against
//   libmodbus reading two registers from a libmodbus server;
//   one synch of 1000 scattered 4-byte variables against the same 1000
//   read one by one.
// The counters give both times per call, their ratio and the speed-up.
#include <kivo/ga/client/KivoGaClient.h>

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// ---- kivo-run --serve as a child process ------------------------------------

class Controller {
public:
  Controller() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {KIVO_RUN, KIVO_GA_BENCH_IMAGE, "--serve", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KIVO_RUN, &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start kivo-run");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::FILE* err = ::fdopen(out[0], "r");
    char line[512];
    while (port_ == 0 && std::fgets(line, sizeof line, err) != nullptr) {
      if (const char* at = std::strstr(line, "remote access on 127.0.0.1:")) port_ = std::atoi(at + 27);
    }
    std::fclose(err);
    if (port_ == 0) throw std::runtime_error("kivo-run did not serve");
  }
  ~Controller() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// ---- Bare TCP ping-pong -----------------------------------------------------

constexpr std::size_t kRequest = 17;  // ReadMemory frame
constexpr std::size_t kAnswer = 9;    // MemoryData frame with 4 bytes

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("listen");
  port = ntohs(a.sin_port);
  return fd;
}

void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool exactly(int fd, char* buf, std::size_t n, bool write) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t r = write ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

class PingPong {
public:
  PingPong() {
    int port = 0;
    listener_ = listenLoopback(port);
    server_ = std::thread([this] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      noDelay(peer);
      char request[kRequest], answer[kAnswer] = {102, 4, 0, 0, 0, 1, 2, 3, 4};
      while (exactly(peer, request, kRequest, false) && exactly(peer, answer, kAnswer, true)) {
      }
      ::close(peer);
    });
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    noDelay(client_);
  }
  ~PingPong() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    server_.join();
    ::close(listener_);
  }
  bool exchange() {
    char request[kRequest] = {1, 12}, answer[kAnswer];
    return exactly(client_, request, kRequest, true) && exactly(client_, answer, kAnswer, false);
  }

private:
  int listener_ = -1;
  int client_ = -1;
  std::thread server_;
};

// ---- libmodbus --------------------------------------------------------------

class Modbus {
public:
  Modbus() {
    int port = 0;
    listener_ = listenLoopback(port);
    server_ = std::thread([this] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
      modbus_mapping_t* map = modbus_mapping_new(0, 0, 16, 0);
      const int peer = ::accept(listener_, nullptr, nullptr);
      noDelay(peer);
      modbus_set_socket(ctx, peer);
      std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
      for (;;) {
        const int n = modbus_receive(ctx, query.data());
        if (n == -1) break;
        if (n > 0) modbus_reply(ctx, query.data(), n, map);
      }
      ::close(peer);
      modbus_mapping_free(map);
      modbus_free(ctx);
    });
    client_ = modbus_new_tcp("127.0.0.1", port);
    if (client_ == nullptr || modbus_connect(client_) != 0) throw std::runtime_error("modbus connect");
    noDelay(modbus_get_socket(client_));
  }
  ~Modbus() {
    modbus_close(client_);
    modbus_free(client_);
    server_.join();
    ::close(listener_);
  }
  bool read2() {
    std::uint16_t registers[2];
    return modbus_read_registers(client_, 0, 2, registers) == 2;
  }

private:
  int listener_ = -1;
  modbus_t* client_ = nullptr;
  std::thread server_;
};

// ---- The client -------------------------------------------------------------

struct Remote {
  Remote() : client(KivoGaClient_open("127.0.0.1", controller.port())) {
    if (client == nullptr) throw std::runtime_error("cannot open the client");
    KivoGaMemInfo_t values{};
    KivoGaVariable_DataType type = 0;
    if (!KivoGaClient_find(client, ".gValue", &value, &type) || !KivoGaClient_find(client, ".gValues", &values, &type))
      throw std::runtime_error("the bench application lacks its variables");
    // 1000 elements of the 16000, in no order, at least 64 bytes apart.
    std::vector<std::uint32_t> picks(values.size / 4 / 16);
    for (std::uint32_t i = 0; i < picks.size(); ++i) picks[i] = i * 16;
    std::shuffle(picks.begin(), picks.end(), std::mt19937(7));
    picks.resize(1000);
    list = KivoGaMemInfoList_create();
    for (std::uint32_t element : picks) {
      KivoGaMemInfo_t* info = KivoGaMemInfo_create();
      *info = {values.memoryBase, values.offset + 4 * element, 4};
      KivoGaMemInfoList_add(list, info);
      scattered.push_back(*info);
    }
  }
  ~Remote() {
    KivoGaMemInfoList_destroy(list);
    KivoGaClient_close(client);
  }
  Controller controller;
  KivoGaClientTag* client;
  KivoGaMemInfo_t value{};
  KivoGaMemInfoList_t* list = nullptr;
  std::vector<KivoGaMemInfo_t> scattered;
};

Remote& remote() {
  static Remote instance;
  return instance;
}

PingPong& pingPong() {
  static PingPong instance;
  return instance;
}

Modbus& modbus() {
  static Modbus instance;
  return instance;
}

/// Runs baseline and measured in alternating blocks within one loop, so
/// that the load of a shared machine weighs on both alike; reports both
/// times per call, their ratio (measured / baseline) and the measured
/// side's speed-up (baseline / measured).
template <class Baseline, class Measured>
void alternate(benchmark::State& state, int block, Baseline baseline, Measured measured) {
  using Clock = std::chrono::steady_clock;
  Clock::duration base{}, own{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i)
      if (!baseline()) return state.SkipWithError("baseline failed");
    const auto t1 = Clock::now();
    for (int i = 0; i < block; ++i)
      if (!measured()) return state.SkipWithError("exchange failed");
    const auto t2 = Clock::now();
    base += t1 - t0;
    own += t2 - t1;
    calls += block;
  }
  const double baseNs = std::chrono::duration<double, std::nano>(base).count() / static_cast<double>(calls);
  const double ownNs = std::chrono::duration<double, std::nano>(own).count() / static_cast<double>(calls);
  state.counters["baseline_ns"] = baseNs;
  state.counters["measured_ns"] = ownNs;
  state.counters["ratio"] = ownNs / baseNs;
  state.counters["speedup"] = baseNs / ownNs;
}

bool read4() {
  const Remote& r = remote();
  return KivoGaClient_read(r.client, r.value.memoryBase, r.value.offset, 4) != nullptr;
}

// Goal: ratio at most 1.1.
void GaRead4_vs_TcpPingPong(benchmark::State& state) {
  alternate(state, 64, [] { return pingPong().exchange(); }, read4);
}
BENCHMARK(GaRead4_vs_TcpPingPong)->UseRealTime();

// Goal: speed-up at least 1.5 (exchanges per second against libmodbus's).
void GaRead4_vs_ModbusRead2(benchmark::State& state) {
  alternate(state, 64, [] { return modbus().read2(); }, read4);
}
BENCHMARK(GaRead4_vs_ModbusRead2)->UseRealTime();

// Goal: speed-up at least 100 (1000 variables in one synch against 1000 reads).
void GaSynch1000_vs_GaSingle1000(benchmark::State& state) {
  const Remote& r = remote();
  alternate(
      state, 1,
      [&r] {
        for (const KivoGaMemInfo_t& v : r.scattered)
          if (KivoGaClient_read(r.client, v.memoryBase, v.offset, v.size) == nullptr) return false;
        return true;
      },
      [&r] { return KivoGaClient_synch(r.client, r.list, true) == KivoGaError_None; });
}
BENCHMARK(GaSynch1000_vs_GaSingle1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
