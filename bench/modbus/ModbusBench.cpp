// The Modbus server of kivo-host (what kivo-run --modbus runs) over the Demo
// example on a 1 ms task, against a bare libmodbus server (a mapping and a
// modbus_reply loop over select) in the same process, on loopback:
//   one read of 10 holding registers, in alternating blocks;
//   16 clients reading 10 registers in parallel, requests per second of
//   each server in alternating rounds;
//   the p99 lateness of the 1 ms cycle without clients and with 16 clients
//   hammering the server, in alternating rounds; and, to tell the machine's
//   share, with the same 16 clients hammering the bare server instead.
// The counters give both figures and their ratio.
#include "ModbusMap.h"
#include "ModbusServer.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

#include <modbus/modbus.h>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace kivo::host::modbus;

constexpr int kRegisters = 10;
constexpr int kClients = 16;

/// The reference: a select loop over one mapping, as libmodbus's own
/// examples serve several clients.
class BareServer {
public:
  BareServer() : ctx_(modbus_new_tcp("127.0.0.1", 0)), mapping_(modbus_mapping_new(0, 0, kRegisters, 0)) {
    listener_ = modbus_tcp_listen(ctx_, 64);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stop_ = true;
    thread_.join();
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
      if (FD_ISSET(fd, &clients_)) close(fd);
    close(listener_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }
  int port() const { return port_; }

private:
  void serve() {
    FD_ZERO(&clients_);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set ready = clients_;
      FD_SET(listener_, &ready);
      timeval wait{0, 20000};
      if (select(FD_SETSIZE, &ready, nullptr, nullptr, &wait) <= 0) continue;
      if (FD_ISSET(listener_, &ready)) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0 && fd < FD_SETSIZE) FD_SET(fd, &clients_);
      }
      for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (fd == listener_ || !FD_ISSET(fd, &ready) || !FD_ISSET(fd, &clients_)) continue;
        modbus_set_socket(ctx_, fd);
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) modbus_reply(ctx_, query, rc, mapping_);
        else if (rc < 0) {
          close(fd);
          FD_CLR(fd, &clients_);
        }
      }
    }
  }

  modbus_t* ctx_;
  modbus_mapping_t* mapping_;
  int listener_ = -1;
  int port_ = 0;
  fd_set clients_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// The Demo example on a 1 ms task with ten holding registers served:
/// Main.cycle, Main.ramp and six elements of Main.history. Records when
/// each cycle starts.
class KivoServer {
public:
  KivoServer() : out_(nullptr), err_(nullptr) {
    kivo::host::ControllerOptions options;
    options.image = KIVO_DEMO_IMAGE;
    options.period = 1ms;
    host_ = std::make_unique<kivo::host::Controller>(options, out_, err_);
    host_->load();
    map_ = ModbusMap::build({},
                            readMapEntries(nlohmann::json::parse(R"({"variables": [
      {"path": "Main.cycle", "table": "holding-registers", "address": 0},
      {"path": "Main.ramp", "table": "holding-registers", "address": 2},
      {"path": "Main.history[0]", "table": "holding-registers", "address": 4},
      {"path": "Main.history[1]", "table": "holding-registers", "address": 5},
      {"path": "Main.history[2]", "table": "holding-registers", "address": 6},
      {"path": "Main.history[3]", "table": "holding-registers", "address": 7},
      {"path": "Main.history[4]", "table": "holding-registers", "address": 8},
      {"path": "Main.history[5]", "table": "holding-registers", "address": 9}]})"),
                                           "bench"),
                            host_->symbols());
    host_->programs()[0]->setCycleBody([this](kivo::host::HostedProgram& p) {
      if (recording_.load(std::memory_order_relaxed)) starts_.push_back(Clock::now());
      p.execute();
    });
    ServerOptions server;
    server.endpoint = Pt::Net::Endpoint("127.0.0.1", 0);
    server_ = std::make_unique<ModbusServer>(*host_, map_, server);
    server_->start();
    starts_.reserve(1 << 20);
    host_->start();
  }
  ~KivoServer() {
    server_->stop();
    host_->shutdown();
  }
  int port() const { return server_->localEndpoint().port(); }

  /// The lateness of each cycle recorded over the time: its start behind
  /// the 1 ms grid of the task's wake-ups.
  std::vector<double> lateness(std::chrono::milliseconds time) {
    {
      std::lock_guard cycle(host_->programs()[0]->cycleLock());
      starts_.clear();
      recording_ = true;
    }
    std::this_thread::sleep_for(time);
    std::vector<Clock::time_point> starts;
    {
      std::lock_guard cycle(host_->programs()[0]->cycleLock());
      recording_ = false;
      starts.swap(starts_);
    }
    std::vector<double> late;
    if (starts.empty()) return late;
    // Each start's phase on the grid, in (-P/2, P/2] from the first one's;
    // the most punctual start is taken as on time.
    const auto period = std::chrono::duration_cast<Clock::duration>(1ms).count();
    for (const auto& t : starts) {
      auto phase = (t - starts.front()).count() % period;
      if (phase > period / 2) phase -= period;
      late.push_back(static_cast<double>(phase));
    }
    const double earliest = *std::min_element(late.begin(), late.end());
    for (auto& l : late) l -= earliest;
    return late;
  }

private:
  std::ostream out_, err_;
  std::unique_ptr<kivo::host::Controller> host_;
  ModbusMap map_;
  std::unique_ptr<ModbusServer> server_;
  std::atomic<bool> recording_{false};
  std::vector<Clock::time_point> starts_;  // under the cycle lock
};

struct ClientFree {
  void operator()(modbus_t* c) const {
    modbus_close(c);
    modbus_free(c);
  }
};
using Client = std::unique_ptr<modbus_t, ClientFree>;

Client connect(int port) {
  Client c(modbus_new_tcp("127.0.0.1", port));
  if (!c || modbus_connect(c.get()) != 0) throw std::runtime_error("cannot connect");
  return c;
}

void read10(modbus_t* c) {
  std::uint16_t regs[kRegisters];
  if (modbus_read_registers(c, 0, kRegisters, regs) != kRegisters) throw std::runtime_error(modbus_strerror(errno));
}

/// Requests all clients complete against the port within the time.
std::uint64_t hammer(int port, std::chrono::milliseconds time) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&] {
      Client c = connect(port);
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        read10(c.get());
        ++n;
      }
      done += n;
    });
  std::this_thread::sleep_for(time);
  stop = true;
  for (auto& t : threads) t.join();
  return done;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * 0.99)];
}

void BM_Read10HoldingRegisters(benchmark::State& state) {
  BareServer bare;
  KivoServer kivo;
  Client b = connect(bare.port()), k = connect(kivo.port());
  constexpr int kBlock = 64;
  Clock::duration base{}, measured{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) read10(b.get());
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) read10(k.get());
    const auto t2 = Clock::now();
    base += t1 - t0;
    measured += t2 - t1;
    calls += kBlock;
  }
  const double baseUs = std::chrono::duration<double, std::micro>(base).count() / static_cast<double>(calls);
  const double kivoUs = std::chrono::duration<double, std::micro>(measured).count() / static_cast<double>(calls);
  state.counters["bare_us"] = baseUs;
  state.counters["kivo_us"] = kivoUs;
  state.counters["ratio"] = kivoUs / baseUs;
}
BENCHMARK(BM_Read10HoldingRegisters)->Unit(benchmark::kMillisecond);

void BM_Parallel16Clients(benchmark::State& state) {
  BareServer bare;
  KivoServer kivo;
  std::uint64_t bareRequests = 0, kivoRequests = 0;
  constexpr auto kRound = 300ms;
  int rounds = 0;
  for (auto _ : state) {
    bareRequests += hammer(bare.port(), kRound);
    kivoRequests += hammer(kivo.port(), kRound);
    ++rounds;
  }
  const double seconds = std::chrono::duration<double>(kRound).count() * rounds;
  state.counters["bare_rps"] = static_cast<double>(bareRequests) / seconds;
  state.counters["kivo_rps"] = static_cast<double>(kivoRequests) / seconds;
  state.counters["ratio"] = static_cast<double>(kivoRequests) / static_cast<double>(bareRequests);
}
BENCHMARK(BM_Parallel16Clients)->Iterations(3)->Unit(benchmark::kMillisecond);

/// The lateness of the cycles while 16 clients read from the server on port.
std::vector<double> latenessUnderLoad(KivoServer& kivo, int port, std::chrono::milliseconds time) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      Client c = connect(port);
      while (!stop.load(std::memory_order_relaxed)) read10(c.get());
    });
  std::this_thread::sleep_for(50ms);
  auto late = kivo.lateness(time);
  stop = true;
  for (auto& t : clients) t.join();
  return late;
}

void BM_CycleLatenessP99(benchmark::State& state) {
  KivoServer kivo;
  BareServer bare;
  std::vector<double> quiet, loaded, bareLoaded;
  constexpr auto kRound = 250ms;
  for (auto _ : state) {
    auto q = kivo.lateness(kRound);
    quiet.insert(quiet.end(), q.begin(), q.end());
    auto l = latenessUnderLoad(kivo, kivo.port(), kRound);
    loaded.insert(loaded.end(), l.begin(), l.end());
    // The same load of threads and sockets on the bare server: what the
    // machine adds without the program's memory being read.
    auto b = latenessUnderLoad(kivo, bare.port(), kRound);
    bareLoaded.insert(bareLoaded.end(), b.begin(), b.end());
  }
  const double quietUs = p99(quiet) / 1000.0, loadedUs = p99(loaded) / 1000.0;
  state.counters["quiet_p99_us"] = quietUs;
  state.counters["loaded_p99_us"] = loadedUs;
  state.counters["bare_loaded_p99_us"] = p99(bareLoaded) / 1000.0;
  state.counters["ratio"] = quietUs > 0 ? loadedUs / quietUs : 0;
}
BENCHMARK(BM_CycleLatenessP99)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
