// The debug adapter against the debugger protocol it translates to, each
// over loopback and alternating in the same loop: two kivo-run processes run
// the Demo, one debugged by a DAP client through kivo-dap --port, the other
// by the same operations sent straight to its debugger server.
// - setBreakpoints on one line of Main to its response, against what the
//   adapter sends for it: the previous breakpoint removed and the new one
//   set, each to its OK;
// - continue to the next stopped event, with the program hitting the
//   breakpoint again in its next cycle, against continue to the next
//   stopped message.
// The manual time is the adapter's; the counters give both and the ratio.
// BM_Threads, a request the adapter answers without the runtime, shows
// what the DAP hop alone costs.
#include <kivo/dap/Framing.h>
#include <kivo/dap/SourceMap.h>
#include <kivo/dap/StartupLines.h>
#include <kivo/vm/debugger/ByteSource.h>
#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/Protocol.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace dbg = kivo::vm::debugger;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(k);
  }
}

/// Reads with a bound of 10 s, so that a lost peer ends the run.
std::size_t receiveSome(int fd, void* buf, std::size_t n) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no answer within 10 s");
  const ssize_t got = ::recv(fd, buf, n, 0);
  if (got <= 0) throw std::runtime_error("connection closed");
  return static_cast<std::size_t>(got);
}

/// A started program whose standard output and error are read for lines.
class Process {
public:
  explicit Process(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// The next line of output.
  std::string line() {
    for (;;) {
      if (const std::size_t eol = text_.find('\n'); eol != std::string::npos) {
        std::string l = text_.substr(0, eol);
        text_.erase(0, eol + 1);
        return l;
      }
      char buf[4096];
      text_.append(buf, receiveOrRead(buf, sizeof buf));
    }
  }

private:
  std::size_t receiveOrRead(char* buf, std::size_t n) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) throw std::runtime_error("no output within 15 s");
    const ssize_t got = ::read(out_, buf, n);
    if (got <= 0) throw std::runtime_error("the program ended");
    return static_cast<std::size_t>(got);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

/// kivo-run with the Demo under the debugger, and its announced ports.
struct Runtime {
  std::unique_ptr<Process> process;
  kivo::dap::RuntimePorts ports;

  Runtime() {
    process = std::make_unique<Process>(std::vector<std::string>{
        KIVO_RUN, KIVO_DEMO_UNIT, "--quiet", "--period", "1ms", "--debug", "127.0.0.1:0", "--serve", "127.0.0.1:0"});
    while (ports.debuggers.empty() || !ports.serve) kivo::dap::readStartupLine(process->line(), ports);
  }
};

/// Where the breakpoints go: the first statement of Main, run every cycle.
struct Place {
  std::string file;
  std::int32_t line = 0;
};

Place firstStatementOfMain() {
  std::filesystem::path manifest(KIVO_DEMO_UNIT);
  manifest.replace_extension(".app.json");
  const kivo::dap::SourceMap map = kivo::dap::SourceMap::load(manifest.string());
  for (const auto& e : map.entries())
    if (e.pou == "Main" && !e.statementLines.empty()) return {e.file, e.statementLines.front()};
  throw std::runtime_error("no statement of Main in the source map");
}

/// A DAP client over a TCP connection to kivo-dap.
class DapClient {
public:
  explicit DapClient(std::uint16_t port) : fd_(connectTo(port)) {}
  ~DapClient() { ::close(fd_); }
  DapClient(const DapClient&) = delete;
  DapClient& operator=(const DapClient&) = delete;

  /// Sends a request and waits for its response; events on the way are kept.
  json request(const std::string& command, json arguments = json::object()) {
    const int seq = seq_++;
    const std::string frame = kivo::dap::encodeFrame(
        json{{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}}.dump());
    sendAll(fd_, frame.data(), frame.size());
    for (;;) {
      json m = next();
      if (m.value("type", "") == "response" && m.value("request_seq", 0) == seq) {
        if (!m.value("success", false)) throw std::runtime_error(command + " failed: " + m.value("message", ""));
        return m;
      }
      events_.push_back(std::move(m));
    }
  }

  json waitEvent(const std::string& name) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->value("event", "") == name) {
          json e = std::move(*it);
          events_.erase(it);
          return e;
        }
      events_.push_back(next());
    }
  }

private:
  json next() {
    for (;;) {
      if (std::optional<std::string> body = reader_.next()) return json::parse(*body);
      char buf[65536];
      reader_.feed(std::string_view(buf, receiveSome(fd_, buf, sizeof buf)));
    }
  }

  int fd_;
  int seq_ = 1;
  kivo::dap::FrameReader reader_;
  std::vector<json> events_;
};

/// The debugger protocol straight over a socket, as kivo-dbg speaks it.
class DirectClient final : public dbg::ByteSource {
public:
  explicit DirectClient(std::uint16_t port) : fd_(connectTo(port)) {}
  ~DirectClient() override { ::close(fd_); }
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  void send(const dbg::Command& c) {
    const std::vector<unsigned char> bytes = dbg::encodeCommand(c);
    sendAll(fd_, bytes.data(), bytes.size());
  }
  /// The next message of the given code; others on the way are dropped.
  dbg::ServerMessage until(dbg::MessageCode code) {
    for (;;) {
      std::optional<dbg::ServerMessage> m = dbg::decodeServerMessage(*this, {}, 1 << 20);
      if (!m) throw std::runtime_error("the server closed the connection");
      if (m->code == code) return *m;
    }
  }
  std::size_t readSome(unsigned char* buf, std::size_t n) override {
    if (pos_ == buffer_.size()) {
      buffer_.resize(65536);
      buffer_.resize(receiveSome(fd_, buffer_.data(), buffer_.size()));
      pos_ = 0;
    }
    const std::size_t k = std::min(n, buffer_.size() - pos_);
    std::memcpy(buf, buffer_.data() + pos_, k);
    pos_ += k;
    return k;
  }

private:
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
};

dbg::Command point(dbg::CommandCode code, const Place& place) {
  dbg::Command c;
  c.code = code;
  c.function = "Main";
  c.line = place.line;
  return c;
}

/// Both sides set up: an adapter attached to one kivo-run, a direct
/// connection to the other.
struct Sides {
  Place place = firstStatementOfMain();
  Runtime forAdapter;
  Runtime forDirect;
  std::unique_ptr<Process> adapter;
  std::unique_ptr<DapClient> dap;
  std::unique_ptr<DirectClient> direct;

  Sides() {
    adapter = std::make_unique<Process>(std::vector<std::string>{KIVO_DAP, "--port", "0"});
    std::uint16_t port = 0;
    for (std::string l = adapter->line();; l = adapter->line()) {
      const std::size_t colon = l.rfind(':');
      if (l.find("listening on") != std::string::npos && colon != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(l.substr(colon + 1)));
        break;
      }
    }
    dap = std::make_unique<DapClient>(port);
    dap->request("initialize", {{"adapterID", "kivo"}});
    dap->request("attach", {{"image", KIVO_DEMO_UNIT},
                            {"debugPort", forAdapter.ports.debuggers.front().port},
                            {"servePort", *forAdapter.ports.serve}});
    dap->request("configurationDone");
    direct = std::make_unique<DirectClient>(forDirect.ports.debuggers.front().port);
  }
  ~Sides() {
    try {
      dap->request("disconnect");
    } catch (const std::exception&) {
      // The processes end with the run all the same.
    }
  }

  json setBreakpoints(bool on) {
    json list = json::array();
    if (on) list.push_back({{"line", place.line}});
    return dap->request("setBreakpoints", {{"source", {{"path", place.file}}}, {"breakpoints", list}});
  }
};

void report(benchmark::State& state, double adapterSeconds, double directSeconds) {
  const double n = static_cast<double>(state.iterations());
  state.counters["adapter_us"] = adapterSeconds / n * 1e6;
  state.counters["direct_us"] = directSeconds / n * 1e6;
  state.counters["ratio"] = directSeconds > 0 ? adapterSeconds / directSeconds : 0;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_SetBreakpoints(benchmark::State& state) {
  Sides sides;
  // The breakpoint stands from the start; each request replaces it, and
  // the programs stand at it once they reach it.
  sides.setBreakpoints(true);
  sides.direct->send(point(dbg::CommandCode::SetBreakpoint, sides.place));
  sides.direct->until(dbg::MessageCode::Ok);
  double adapter = 0, direct = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(sides.setBreakpoints(true));
    const double a = since(t0);
    // What the adapter sends for one request: off with the old, on with the new.
    t0 = Clock::now();
    sides.direct->send(point(dbg::CommandCode::RemoveBreakpoint, sides.place));
    sides.direct->until(dbg::MessageCode::Ok);
    sides.direct->send(point(dbg::CommandCode::SetBreakpoint, sides.place));
    sides.direct->until(dbg::MessageCode::Ok);
    const double d = since(t0);
    adapter += a;
    direct += d;
    state.SetIterationTime(a);
  }
  report(state, adapter, direct);
  // Disconnecting lets the adapter's program run on; the other is let go here.
  sides.direct->send(point(dbg::CommandCode::RemoveBreakpoint, sides.place));
  sides.direct->until(dbg::MessageCode::Ok);
  dbg::Command go;
  go.code = dbg::CommandCode::Continue;
  sides.direct->send(go);
}

void BM_ContinueToStopped(benchmark::State& state) {
  Sides sides;
  sides.setBreakpoints(true);
  sides.dap->waitEvent("stopped");
  sides.direct->send(point(dbg::CommandCode::SetBreakpoint, sides.place));
  sides.direct->until(dbg::MessageCode::Ok);
  sides.direct->until(dbg::MessageCode::Stopped);
  double adapter = 0, direct = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    sides.dap->request("continue", {{"threadId", 1}});
    benchmark::DoNotOptimize(sides.dap->waitEvent("stopped"));
    const double a = since(t0);
    t0 = Clock::now();
    dbg::Command go;
    go.code = dbg::CommandCode::Continue;
    sides.direct->send(go);
    benchmark::DoNotOptimize(sides.direct->until(dbg::MessageCode::Stopped));
    const double d = since(t0);
    adapter += a;
    direct += d;
    state.SetIterationTime(a);
  }
  report(state, adapter, direct);
  sides.setBreakpoints(false);
  sides.direct->send(point(dbg::CommandCode::RemoveBreakpoint, sides.place));
  sides.direct->until(dbg::MessageCode::Ok);
  dbg::Command go;
  go.code = dbg::CommandCode::Continue;
  sides.direct->send(go);
}

// A request answered by the adapter alone: the cost of the hop itself.
void BM_Threads(benchmark::State& state) {
  Sides sides;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(sides.dap->request("threads"));
    state.SetIterationTime(since(t0));
  }
}
BENCHMARK(BM_Threads)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetBreakpoints)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContinueToStopped)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
