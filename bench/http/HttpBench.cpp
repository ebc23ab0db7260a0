// The web service of a controller in process (period 1 ms, the GaBench
// application, whose cycle also changes gValues[0..99]), on loopback:
//   BM_ReadOneValue: one value read through GET /api/values on a kept-alive
//   connection against the same read through the remote access client, in
//   alternating blocks of one loop; the counters give both and their ratio.
//   BM_TenPages: 10 WebSocket pages subscribed to gValues[0..99] at 20 Hz,
//   in 1 s blocks alternating with blocks where the same pages subscribe to
//   nothing: the CPU time per second of the server's threads (its I/O
//   thread, its workers and the stream's, all named kivo-http*) and the 1 ms program's cycle lateness p99 (how much later
//   than one period after the previous cycle each one starts) in both, and
//   their ratio.
#include "http/HttpService.h"
#include "remote-access/GaService.h"

#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/host/Controller.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPeriod = 1ms;

struct Host {
  std::ostringstream out, err;
  std::unique_ptr<kivo::host::Controller> controller;
  kivo::host::HttpService* http = nullptr;
  int gaPort = 0;
  std::mutex mutex;
  std::vector<Clock::time_point> starts;  // cycle starts while recording
  std::atomic<bool> recording{false};

  Host() {
    kivo::host::ControllerOptions options;
    options.image = KIVO_GA_BENCH_IMAGE;
    options.period = kPeriod;
    controller = std::make_unique<kivo::host::Controller>(options, out, err);
    controller->load();
    std::vector<const kivo::vm::Symbol*> changing;
    for (int i = 0; i < 100; ++i) changing.push_back(controller->symbols().find(".gValues[" + std::to_string(i) + "]"));
    controller->programs().front()->setCycleBody([this, changing](kivo::host::HostedProgram& program) {
      if (recording.load(std::memory_order_relaxed)) {
        std::lock_guard lock(mutex);
        starts.push_back(Clock::now());
      }
      program.execute();
      const std::int32_t value = static_cast<std::int32_t>(program.cycles());
      for (const auto* s : changing)
        controller->symbols().write(*s, reinterpret_cast<const unsigned char*>(&value), 4, true, 0);
    });
    auto http = std::make_unique<kivo::host::HttpService>(Pt::Net::Endpoint("127.0.0.1", 0), "");
    this->http = http.get();
    controller->addService(std::move(http));
    controller->addService(std::make_unique<kivo::host::GaService>(Pt::Net::Endpoint("127.0.0.1", 0)));
    controller->start();
    std::smatch m;
    const std::string text = err.str();
    if (!std::regex_search(text, m, std::regex("remote access on 127\\.0\\.0\\.1:(\\d+)")))
      throw std::runtime_error("no remote access port: " + text);
    gaPort = std::stoi(m[1]);
  }
  ~Host() {
    controller->requestStop();
    controller->shutdown();
  }

  /// Appends how much later than one period after the previous one each
  /// cycle started, in microseconds, over the time given.
  void lateness(std::chrono::milliseconds span, std::vector<double>& late) {
    {
      std::lock_guard lock(mutex);
      starts.clear();
    }
    recording = true;
    std::this_thread::sleep_for(span);
    recording = false;
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < starts.size(); ++i)
      late.push_back(std::max(0.0, std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1] - kPeriod).count()));
  }
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

Host& host() {
  static Host h;
  return h;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// One GET on a kept-alive connection; the body.
std::string get(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) throw std::runtime_error("send");
  for (;;) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = buffer.find("Content-Length: ");
      const std::size_t length = std::stoul(buffer.substr(at + 16));
      if (buffer.size() >= end + 4 + length) {
        std::string body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        return body;
      }
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_ReadOneValue(benchmark::State& state) {
  Host& h = host();
  // The server closes a connection after 10000 requests; a new one
  // before that, outside the timed blocks.
  int fd = connectTo(h.http->port());
  std::int64_t onConnection = 0;
  const std::string request = "GET /api/values?path=.gValue HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(h.http->port()) + "\r\n\r\n";
  std::string buffer;
  KivoGaClientTag* client = KivoGaClient_open("127.0.0.1", h.gaPort);
  KivoGaMemInfo_t value{};
  KivoGaVariable_DataType type = 0;
  if (client == nullptr || !KivoGaClient_find(client, ".gValue", &value, &type)) {
    state.SkipWithError("the remote access client cannot find .gValue");
    return;
  }
  constexpr int kBlock = 50;
  double httpSeconds = 0, gaSeconds = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    if ((onConnection += kBlock) > 5000) {
      state.PauseTiming();
      ::close(fd);
      fd = connectTo(h.http->port());
      buffer.clear();
      onConnection = kBlock;
      state.ResumeTiming();
    }
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(get(fd, request, buffer));
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(KivoGaClient_read(client, value.memoryBase, value.offset, 4));
    auto t2 = Clock::now();
    httpSeconds += std::chrono::duration<double>(t1 - t0).count();
    gaSeconds += std::chrono::duration<double>(t2 - t1).count();
    n += kBlock;
  }
  KivoGaClient_close(client);
  ::close(fd);
  state.counters["json_us"] = httpSeconds / static_cast<double>(n) * 1e6;
  state.counters["ga_us"] = gaSeconds / static_cast<double>(n) * 1e6;
  state.counters["json_over_ga"] = httpSeconds / gaSeconds;
}

/// CPU seconds of this process's threads named kivo-http*.
double serverCpuSeconds() {
  double ticks = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    if (name.rfind("kivo-http", 0) != 0) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    ticks += std::stod(v[11]) + std::stod(v[12]);  // utime, stime
  }
  ::closedir(dir);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// A page: the stream's handshake, the subscription, then reading.
struct Page {
  int fd;
  std::atomic<std::uint64_t> bytes{0};
  std::thread reader;
  explicit Page(int port) : fd(connectTo(port)) {
    const std::string handshake = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, handshake.data(), handshake.size(), 0);
    // Frames only after the handshake's answer, as a client sends them.
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
    if (answer.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("the stream was refused: " + answer);
    subscribe(true);
    reader = std::thread([this] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        bytes += static_cast<std::uint64_t>(n);
      }
    });
  }
  /// gValues[0..99] at 20 a second, or nothing.
  void subscribe(bool on) {
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 0; on && i < 100; ++i) paths.push_back(".gValues[" + std::to_string(i) + "]");
    const std::string text = nlohmann::json{{"subscribe", paths}, {"rate", 20}}.dump();
    // The length in the fewest bytes, as the protocol wants it.
    std::string frame = {static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += {static_cast<char>(0x80 | 126), static_cast<char>(text.size() >> 8),
                static_cast<char>(text.size() & 0xff)};
    }
    frame.append(4, '\0');
    frame += text;  // a zero mask leaves the payload as it is
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  ~Page() {
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
  }
};

void BM_TenPages(benchmark::State& state) {
  Host& h = host();
  const auto block = std::chrono::milliseconds(state.range(0));
  constexpr int kBlocks = 6;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < 10; ++i) pages.push_back(std::make_unique<Page>(h.http->port()));
    // Alternating blocks: the ten pages subscribed, then not (their
    // connections stay open, idle); each stretch starts after a settling
    // pause.
    auto received = [&pages] {
      std::uint64_t n = 0;
      for (const auto& p : pages) n += p->bytes;
      return n;
    };
    std::vector<double> quiet, loaded;
    double quietCpu = 0, loadedCpu = 0;
    std::uint64_t bytes = 0;
    for (int b = 0; b < 2 * kBlocks; ++b) {
      const bool on = b % 2 == 0;
      for (const auto& p : pages) p->subscribe(on);
      std::this_thread::sleep_for(200ms);
      const std::uint64_t bytes0 = received();
      const double cpu0 = serverCpuSeconds();
      h.lateness(block, on ? loaded : quiet);
      const double cpu = serverCpuSeconds() - cpu0;
      (on ? loadedCpu : quietCpu) += cpu;
      if (on) bytes += received() - bytes0;
    }
    pages.clear();
    const double seconds = std::chrono::duration<double>(block).count() * kBlocks;
    state.counters["idle_cpu_ms_per_s"] = quietCpu / seconds * 1e3;
    state.counters["pages_cpu_ms_per_s"] = loadedCpu / seconds * 1e3;
    state.counters["late_p99_us_quiet"] = p99(quiet);
    state.counters["late_p99_us_pages"] = p99(loaded);
    state.counters["late_ratio"] = p99(quiet) > 0 ? p99(loaded) / p99(quiet) : 0;
    state.counters["page_kB_per_s"] = static_cast<double>(bytes) / 1e3 / seconds / 10;
  }
}

BENCHMARK(BM_ReadOneValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenPages)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
