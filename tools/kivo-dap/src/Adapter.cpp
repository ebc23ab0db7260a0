#include "Adapter.h"
#include "Layouts.h"

#include "UnitCheck.h"

#include <kivo/dap/Requests.h>
#include <kivo/dap/SourceMap.h>
#include <kivo/dap/StartupLines.h>
#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/vm/Callable.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Loader.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/ValueLayout.h>
#include <kivo/vm/ValueLiteral.h>
#include <kivo/vm/ValueText.h>
#include <kivo/vm/debugger/ByteSource.h>
#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/DebugTarget.h>
#include <kivo/vm/debugger/Protocol.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

extern char** environ;

namespace kivo::dap {

namespace {

using nlohmann::json;
using vm::debugger::ChangeNotice;
using vm::debugger::Command;
using vm::debugger::CommandCode;
using vm::debugger::DataExpectation;
using vm::debugger::MessageCode;
using vm::debugger::ServerMessage;

/// How long a reply of the runtime may take, and the rest of a message
/// once it has begun.
constexpr int kReplyMs = 5000;
/// How long kivo-run may take to announce its ports.
constexpr int kStartupMs = 15000;
/// The longest text taken from the runtime (call stack, message).
constexpr std::size_t kMaxText = 16u * 1024 * 1024;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// The debugger connection of one program broke; the session cannot go on.
class LinkLost : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// A request that fails with a readable text.
class Refusal : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The connection of a program the application change took away ended, as
/// the runtime said it would.
class LinkGone : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

/// The debugger connection of one program: a blocking socket with its own
/// read buffer, the program's stop state and the events that arrived while
/// a reply was awaited.
class Link final : public vm::debugger::ByteSource {
public:
  enum class Pending { None, Step, Pause, Entry, StepOut };

  Link(std::string program, const std::string& host, std::uint16_t port) : program(std::move(program)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) throw Refusal("cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::string reason = "no address";
    for (addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        reason = systemError("socket");
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else {
        reason = systemError("connect");
        ::close(fd);
      }
    }
    ::freeaddrinfo(list);
    if (fd_ < 0) throw Refusal("cannot connect to the debugger on " + host + ":" + std::to_string(port) + ": " + reason);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The server closes a connection whose first command does not come
    // within seconds; an editor may well wait longer before it sets a
    // breakpoint. Asking for the call stack changes nothing. A server
    // that serves another tool says so and closes.
    try {
      callStack();
    } catch (const LinkLost& e) {
      std::string said;
      for (const ServerMessage& m : events)
        if (m.code == MessageCode::Message) said += (said.empty() ? "" : "; ") + m.text;
      ::close(fd_);
      fd_ = -1;
      throw Refusal("the debugger on " + host + ":" + std::to_string(port) + " did not take the connection: " +
                    (said.empty() ? std::string(e.what()) : said));
    }
  }
  ~Link() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int fd() const { return fd_; }
  bool buffered() const { return pos_ < buffer_.size(); }

  void send(const Command& command) { sendBytes(vm::debugger::encodeCommand(command)); }

  void sendBytes(const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw LinkLost(systemError("send"));
      done += static_cast<std::size_t>(n);
    }
  }

  std::size_t readSome(unsigned char* buf, std::size_t n) override {
    if (pos_ == buffer_.size()) {
      pollfd p{fd_, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, kReplyMs);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) throw LinkLost("the runtime sent nothing within " + std::to_string(kReplyMs) + " ms");
      if (rc < 0) throw LinkLost(systemError("poll"));
      buffer_.resize(64 * 1024);
      ssize_t got;
      do {
        got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw LinkLost(systemError("recv"));
      buffer_.resize(static_cast<std::size_t>(got));
      pos_ = 0;
      if (got == 0) return 0;
    }
    const std::size_t count = std::min(n, buffer_.size() - pos_);
    std::memcpy(buf, buffer_.data() + pos_, count);
    pos_ += count;
    return count;
  }

  ServerMessage readMessage(const DataExpectation& expect) {
    std::optional<ServerMessage> m;
    try {
      m = vm::debugger::decodeServerMessage(*this, expect, kMaxText);
    } catch (const LinkLost&) {
      throw;
    } catch (const std::exception& e) {
      throw LinkLost(std::string("the runtime broke the debugger protocol: ") + e.what());
    }
    if (!m && goneTold) throw LinkGone("program " + program + " is not in the changed application any more");
    if (!m) throw LinkLost("the runtime closed the debugger connection");
    if (m->code == MessageCode::Message) {
      const auto notice = vm::debugger::parseChangeNotice(m->text);
      if (notice && notice->kind == ChangeNotice::ProgramGone) goneTold = true;
    }
    return std::move(*m);
  }

  /// Reads what has arrived, without waiting for more than a begun message.
  void poll() {
    while (!goneTold) {
      if (!buffered()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
      }
      ServerMessage m = readMessage({});
      if (m.code == MessageCode::Ok || m.code == MessageCode::Data)
        throw LinkLost("the runtime sent a reply that nothing asked for");
      events.push_back(std::move(m));
    }
  }

  /// Sends the command and waits for its reply; events on the way are kept.
  ServerMessage exchange(const Command& command, const DataExpectation& expect) {
    send(command);
    for (;;) {
      ServerMessage m = readMessage(expect);
      if (m.code == MessageCode::Ok || m.code == MessageCode::Data) {
        if ((m.code == MessageCode::Data) != (expect.kind != DataExpectation::None))
          throw LinkLost("the runtime's reply does not fit the command");
        return m;
      }
      events.push_back(std::move(m));
    }
  }

  void ok(const Command& command) { exchange(command, {}); }

  /// Sends the commands in one write; their OKs are read by awaitOks.
  void send(const std::vector<Command>& commands) {
    std::vector<unsigned char> bytes;
    for (const Command& c : commands) {
      const std::vector<unsigned char> one = vm::debugger::encodeCommand(c);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    sendBytes(bytes);
  }

  /// Reads the OKs of n commands sent; events on the way are kept.
  void awaitOks(std::size_t n) {
    while (n > 0) {
      ServerMessage m;
      try {
        m = readMessage({});
      } catch (const LinkGone&) {
        return;  // the program has no points to set any more
      }
      if (m.code == MessageCode::Data) throw LinkLost("the runtime's reply does not fit the command");
      if (m.code == MessageCode::Ok)
        --n;
      else
        events.push_back(std::move(m));
    }
  }

  std::vector<unsigned char> read(CommandCode code, std::uint32_t offset, std::uint32_t length) {
    Command c;
    c.code = code;
    c.offset = offset;
    c.length = length;
    ServerMessage m = exchange(c, {DataExpectation::Memory, length});
    m.data.resize(length);
    return std::move(m.data);
  }

  std::string callStack() {
    Command c;
    c.code = CommandCode::GetCallStack;
    return exchange(c, {DataExpectation::CallStack, 0}).text;
  }

  /// Closes the sending side and drops what still arrives until the
  /// runtime closes or ms pass, so the last commands are carried out.
  void finish(int ms) {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      char sink[4096];
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }

  /// The application change took the program away: the connection is
  /// closed and the link stays only for its thread number.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    events.clear();
    buffer_.clear();
    pos_ = 0;
    stopped = false;
    pending = Pending::None;
    gone = true;
  }

  std::string program;
  std::deque<ServerMessage> events;
  bool goneTold = false;  // the runtime said the connection ends
  bool gone = false;      // and the adapter has let it go
  bool stopped = false;
  std::string function;
  std::int32_t line = 0;
  Pending pending = Pending::None;
  std::size_t outDepth = 0;  // StepOut: stop once the call stack is this deep

private:
  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
};

/// A started kivo-run: its process and the pipes of its output.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string outLine;
  std::string errLine;
  bool exited = false;
  int status = 0;

  ~Child() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  void start(const std::vector<std::string>& args) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0) throw Refusal(systemError("pipe"));
    if (::pipe2(e, O_CLOEXEC) != 0) {
      ::close(o[0]);
      ::close(o[1]);
      throw Refusal(systemError("pipe"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, o[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, e[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The arguments go to the program as they are: no shell reads them.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
    if (rc != 0) {
      pid = -1;
      throw Refusal("cannot start " + args[0] + ": " + std::strerror(rc));
    }
  }

  /// Reads what is there of one pipe; the complete lines, and whether it ended.
  static bool drain(int& fd, std::string& partial, std::vector<std::string>& lines) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {
      if (!partial.empty()) lines.push_back(std::move(partial));
      partial.clear();
      ::close(fd);
      fd = -1;
      return true;
    }
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, eol);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      partial.erase(0, eol + 1);
    }
    return false;
  }

  bool reap(bool wait) {
    if (pid < 0 || exited) return exited;
    int s = 0;
    const pid_t r = ::waitpid(pid, &s, wait ? 0 : WNOHANG);
    if (r == pid) {
      exited = true;
      status = s;
    }
    return exited;
  }

  /// SIGTERM, then SIGKILL when it has not ended within ms.
  void end(int ms) {
    if (pid < 0 || reap(false)) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (reap(false)) return;
      ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    reap(true);
  }

  std::string statusText() const {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }
};

/// A value as the variables view shows it: where its layout lies in a root
/// value read at one stop.
struct Root {
  vm::ValueLayout layout;
  std::vector<unsigned char> bytes;
};

struct Node {
  std::shared_ptr<Root> root;
  const vm::ValueLayout* layout = nullptr;  // into root
  std::string path;      // remote-access path of this node, "" none
  std::string evalName;  // as the user names it
  std::string type;      // as declared
  int thread = 0;
};

/// A scope: the variables it lists are read when it is asked for.
struct Scope {
  enum Kind { Locals, Members, Globals, Retained } kind = Locals;
  int thread = 0;
};

bool expandable(const vm::ValueLayout& l) { return !l.members.empty(); }

std::string typeOfLayout(const vm::ValueLayout& l) {
  if (!l.members.empty()) return l.members.front().name.starts_with("[") ? "ARRAY" : "STRUCT";
  return vm::ValueText::typeName(l.dataType);
}

}  // namespace

struct Adapter::Impl {
  Send send;
  std::string runtime;
  int seq = 1;
  std::vector<json> deferred;  // events sent once the current response is out

  std::vector<std::unique_ptr<Link>> links;
  std::unique_ptr<Child> child;
  bool launched = false;
  bool stopOnEntry = false;
  bool finished = false;
  bool disconnected = false;
  bool runtimeLost = false;
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> servePort;
  KivoGaClientTag* ga = nullptr;

  std::string imagePath;
  std::string changedImagePath;  // where a changed application comes, when not at imagePath
  std::unique_ptr<vm::Unit> unit;
  std::optional<SourceMap> sourceMap;
  std::filesystem::path sourceBase;
  std::unique_ptr<dbg::UnitCheck> check;
  std::vector<std::string> manifestPrograms;  // in kivo-run's order

  struct Point {
    std::string pou;
    std::int32_t line = 0;
    bool trace = false;
    int id = 0;  // the editor's breakpoint
  };
  std::map<std::string, std::vector<Point>> points;  // by source path as the editor named it
  int nextBreakpointId = 1;

  std::map<int, Node> nodes;  // variablesReference -> value node
  std::map<int, Scope> scopes;
  int nextRef = 1;

  Impl(Send s, std::string r) : send(std::move(s)), runtime(std::move(r)) {}
  ~Impl() {
    if (ga != nullptr) KivoGaClient_close(ga);

  }

  // ---- messages --------------------------------------------------------

  void emit(json message) {
    message["seq"] = seq++;
    send(message);
  }
  void event(const std::string& name, json body = json::object(), bool now = false) {
    json e{{"type", "event"}, {"event", name}, {"body", std::move(body)}};
    if (now) {
      emit(std::move(e));
    } else {
      deferred.push_back(std::move(e));
    }
  }
  void output(const std::string& text, const std::string& category = "console") {
    event("output", {{"category", category}, {"output", text + "\n"}});
  }
  void flush() {
    std::vector<json> out;
    out.swap(deferred);
    for (json& e : out) emit(std::move(e));
  }
  void respond(const json& request, json body) {
    emit({{"type", "response"},
          {"request_seq", request.value("seq", 0)},
          {"success", true},
          {"command", request.value("command", "")},
          {"body", std::move(body)}});
  }
  void fail(const json& request, const std::string& text) {
    emit({{"type", "response"},
          {"request_seq", request.value("seq", 0)},
          {"success", false},
          {"command", request.value("command", "")},
          {"message", text},
          {"body", {{"error", {{"id", 1}, {"format", text}, {"showUser", true}}}}}});
  }

  // ---- session ---------------------------------------------------------

  Link& linkOf(const json& args) {
    const int id = args.value("threadId", 0);
    if (id < 1 || static_cast<std::size_t>(id) > links.size()) throw Refusal("no thread " + std::to_string(id));
    Link& link = *links[static_cast<std::size_t>(id) - 1];
    if (link.gone) throw Refusal("program " + link.program + " is not in the changed application any more");
    return link;
  }
  int threadOf(const Link& link) const {
    for (std::size_t i = 0; i < links.size(); ++i)
      if (links[i].get() == &link) return static_cast<int>(i) + 1;
    return 0;
  }
  void needSession() const {
    if (links.empty()) throw Refusal("no application: launch or attach first");
  }

  void loadImage(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw Refusal("the unit image " + path + " is not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Refusal("cannot read the unit image " + path);
    try {
      unit = vm::Loader(true).load(in, false);
      check = std::make_unique<dbg::UnitCheck>(path);
    } catch (const std::exception& e) {
      throw Refusal(path + " is not a Kivo unit image: " + e.what());
    }
    imagePath = path;
    std::filesystem::path manifest(path);
    manifest.replace_extension(".app.json");
    sourceBase = std::filesystem::absolute(manifest, ec).parent_path();
    // kivo-run runs the programs in the manifest's order, else by name.
    manifestPrograms.clear();
    try {
      std::ifstream text(manifest);
      const json doc = json::parse(text, nullptr, false);
      if (doc.is_object() && doc.contains("programs") && doc["programs"].is_array())
        for (const json& name : doc["programs"])
          if (name.is_string()) manifestPrograms.push_back(name.get<std::string>());
    } catch (const std::exception&) {
      manifestPrograms.clear();
    }
    try {
      sourceMap = SourceMap::load(manifest.string());
    } catch (const SourceMapError& e) {
      sourceMap.reset();
      output("no source breakpoints: " + std::string(e.what()) + " (" + manifest.string() + ")", "stderr");
    }
  }

  std::vector<std::string> unitPrograms() const {
    if (!manifestPrograms.empty()) return manifestPrograms;
    std::vector<std::string> names;
    if (unit)
      for (const auto& [name, callable] : unit->callables())
        if (callable != nullptr && callable->kind() == vm::Callable::kProgram) names.push_back(name);
    return names;
  }

  void launch(const json& args) {
    if (!links.empty()) throw Refusal("a session is running already");
    const std::string image = args.value("image", std::string());
    if (image.empty()) throw Refusal("launch needs \"image\": the path of the unit image (.kvu)");
    loadImage(image);
    std::vector<std::string> argv{args.value("runtimeExecutable", runtime), image, "--debug", "127.0.0.1:0",
                                  "--serve", "127.0.0.1:0"};
    if (args.contains("args")) {
      if (!args["args"].is_array()) throw Refusal("\"args\" must be an array of texts");
      for (const json& a : args["args"]) {
        if (!a.is_string()) throw Refusal("\"args\" must be an array of texts");
        argv.push_back(a.get<std::string>());
      }
    }
    // A changed application comes into the watched folder under the image's
    // file name; kivo-run's default is the image's own folder.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "--watch-app")
        changedImagePath = (std::filesystem::path(argv[i + 1]) / std::filesystem::path(image).filename()).string();
    stopOnEntry = args.value("stopOnEntry", false);
    child = std::make_unique<Child>();
    child->start(argv);
    launched = true;
    RuntimePorts ports;
    std::size_t announced = 0;  // programs of the banner
    std::string errors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupMs);
    auto complete = [&] {
      const std::size_t want = announced > 0 ? announced : unitPrograms().size();
      return ports.serve && want > 0 && ports.debuggers.size() >= want;
    };
    while (!complete()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
      if (child->out < 0 && child->err < 0) break;
      if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0) break;
      std::vector<std::string> lines;
      if (p[0].revents != 0) Child::drain(child->out, child->outLine, lines);
      if (p[1].revents != 0) {
        std::vector<std::string> errLines;
        Child::drain(child->err, child->errLine, errLines);
        for (const std::string& l : errLines) {
          if (l.find(": program ") != std::string::npos && l.find(" on a task every ") != std::string::npos) {
            ++announced;
            continue;
          }
          const bool bannerLine = l.find(": application ") != std::string::npos ||
                                  l.find(": native image ") != std::string::npos ||
                                  l.find(": no native image") != std::string::npos ||
                                  l.find(": persistent globals in ") != std::string::npos;
          if (!readStartupLine(l, ports) && !bannerLine && errors.size() < 4096) errors += l + "\n";
        }
      }
      for (const std::string& l : lines) readStartupLine(l, ports);
    }
    if (!complete()) {
      child->end(2000);
      std::string why = child->exited ? "kivo-run ended (" + child->statusText() + ")" : "kivo-run did not announce its ports in time";
      if (!errors.empty()) why += ": " + errors.substr(0, errors.size() - 1);
      child.reset();
      launched = false;
      throw Refusal(why);
    }
    servePort = ports.serve;
    std::vector<std::unique_ptr<Link>> made;
    try {
      for (const auto& d : ports.debuggers) made.push_back(std::make_unique<Link>(d.name, host, d.port));
    } catch (const std::exception&) {
      child->end(2000);
      child.reset();
      launched = false;
      throw;
    }
    links = std::move(made);
    for (const auto& d : ports.debuggers)
      output("kivo-run: debugger of program " + d.name + " on port " + std::to_string(d.port));
    output("kivo-run: remote access on " + host + ":" + std::to_string(*ports.serve));
  }

  void attach(const json& args) {
    if (!links.empty()) throw Refusal("a session is running already");
    host = args.value("host", std::string("127.0.0.1"));
    const std::string image = args.value("image", std::string());
    if (image.empty())
      throw Refusal("attach needs \"image\": the unit image the runtime runs, with its manifest beside it for the source map");
    loadImage(image);
    std::vector<std::uint16_t> ports;
    auto port = [](const json& v) -> std::uint16_t {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 65535)
        throw Refusal("a port must be a number from 1 to 65535");
      return static_cast<std::uint16_t>(v.get<int>());
    };
    const std::vector<std::string> programs = unitPrograms();
    if (args.contains("debugPorts")) {
      if (!args["debugPorts"].is_array()) throw Refusal("\"debugPorts\" must be an array of ports");
      for (const json& v : args["debugPorts"]) ports.push_back(port(v));
    } else if (args.contains("debugPort")) {
      // kivo-run --debug PORT puts the programs on PORT and the ports after it.
      const std::uint16_t first = port(args["debugPort"]);
      const std::size_t count = std::max<std::size_t>(1, programs.size());
      for (std::size_t i = 0; i < count && first + i <= 65535; ++i) ports.push_back(static_cast<std::uint16_t>(first + i));
    } else {
      throw Refusal("attach needs \"debugPort\": the debugger port of kivo-run's first program");
    }
    if (args.contains("servePort")) servePort = port(args["servePort"]);
    std::vector<std::unique_ptr<Link>> made;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string name = ports.size() == programs.size() ? programs[i] : "program " + std::to_string(i + 1);
      made.push_back(std::make_unique<Link>(name, host, ports[i]));
    }
    links = std::move(made);
  }

  // ---- runtime events ----------------------------------------------------

  void lost(const std::string& why) {
    if (finished) return;
    output("the session ends: " + why, "stderr");
    event("terminated");
    finished = true;
    runtimeLost = true;
    if (launched && child) child->end(3000);
    flush();
  }

  void stoppedEvent(Link& link, const std::string& reason) {
    event("stopped", {{"reason", reason}, {"threadId", threadOf(link)}, {"allThreadsStopped", false}});
  }

  void process() {
    for (auto& owned : links) {
      Link& link = *owned;
      if (link.gone) continue;
      // A reply may have come in one piece with the messages after it,
      // which then wait in the buffer with nothing left to wake the loop.
      if (link.buffered()) link.poll();
      while (!link.gone && !link.events.empty()) {
        ServerMessage m = std::move(link.events.front());
        link.events.pop_front();
        try {
          switch (m.code) {
            case MessageCode::Message:
              if (const auto notice = vm::debugger::parseChangeNotice(m.text))
                changed(link, *notice);
              else
                output(m.text, "stdout");
              break;
            case MessageCode::Terminated:
              link.stopped = false;
              output("program " + link.program + " was stopped by a runtime error", "stderr");
              break;
            case MessageCode::Stopped: {
              link.stopped = true;
              link.function = m.text;
              link.line = m.line;
              const Link::Pending pending = link.pending;
              link.pending = Link::Pending::None;
              if (pending == Link::Pending::StepOut) {
                const std::size_t depth = framesOf(link.callStack(), link.function, link.line).size();
                if (depth > link.outDepth) {
                  resume(link, CommandCode::StepOver, Link::Pending::StepOut);
                  break;
                }
              }
              const char* reason = pending == Link::Pending::None    ? "breakpoint"
                                   : pending == Link::Pending::Pause ? "pause"
                                   : pending == Link::Pending::Entry ? "entry"
                                                                     : "step";
              stoppedEvent(link, reason);
              break;
            }
            default:
              break;
          }
        } catch (const LinkGone&) {
          // Its program went with the change: the notice that says so comes next.
        }
      }
    }
  }

  /// What an application change did, as the runtime tells each program's
  /// connection.
  void changed(Link& link, const ChangeNotice& notice) {
    switch (notice.kind) {
      case ChangeNotice::Changed:
        output("the application was changed: program " + link.program + " runs the new code");
        // The unit image and the source map are read again, so that
        // variables and new breakpoints follow the new code.
        reload();
        return;
      case ChangeNotice::ProgramGone:
        output("the application was changed: it has no program " + link.program + " any more", "stderr");
        event("thread", {{"reason", "exited"}, {"threadId", threadOf(link)}});
        link.close();
        return;
      case ChangeNotice::BreakpointDropped:
      case ChangeNotice::TracepointDropped:
        break;
    }
    const bool trace = notice.kind == ChangeNotice::TracepointDropped;
    const std::string what = trace ? "logpoint" : "breakpoint";
    const std::string why = what + " at " + notice.function + " line " + std::to_string(notice.line) +
                            " dropped by the application change: " + notice.reason;
    // Every program holds every point: the first to tell of one speaks for all.
    for (auto& [path, list] : points) {
      const auto it = std::find_if(list.begin(), list.end(), [&](const Point& p) {
        return p.trace == trace && p.line == notice.line && sameName(p.pou, notice.function);
      });
      if (it == list.end()) continue;
      // Left in the editor, unverified with the reason, rather than taken
      // away: the user sees which one the change dropped, and setting the
      // file's breakpoints again places it on the new code.
      event("breakpoint", {{"reason", "changed"},
                           {"breakpoint",
                            {{"id", it->id},
                             {"verified", false},
                             {"line", it->line},
                             {"source", {{"path", path}}},
                             {"message", why}}}});
      output("the application was changed; " + why);
      list.erase(it);
      return;
    }
  }

  /// The unit image and its manifest read again after a change; what cannot
  /// be read leaves the last ones and says so.
  void reload() {
    std::unique_ptr<vm::Unit> oldUnit = std::move(unit);
    std::unique_ptr<dbg::UnitCheck> oldCheck = std::move(check);
    std::optional<SourceMap> oldMap = std::move(sourceMap);
    const std::vector<std::string> oldPrograms = manifestPrograms;
    const std::string oldPath = imagePath;
    try {
      loadImage(changedImagePath.empty() ? imagePath : changedImagePath);
    } catch (const std::exception& e) {
      imagePath = oldPath;
      unit = std::move(oldUnit);
      check = std::move(oldCheck);
      sourceMap = std::move(oldMap);
      manifestPrograms = oldPrograms;
      output("the unit image could not be read again after the change: " + std::string(e.what()) +
                 "; variables are shown by the one before", "stderr");
    }
  }

  void resume(Link& link, CommandCode code, Link::Pending pending) {
    Command c;
    c.code = code;
    link.send(c);
    link.stopped = false;
    link.pending = pending;
    const int thread = threadOf(link);
    std::erase_if(nodes, [&](const auto& n) { return n.second.thread == thread; });
    std::erase_if(scopes, [&](const auto& s) { return s.second.thread == thread; });
  }

  // ---- breakpoints -------------------------------------------------------

  json setBreakpoints(const json& args) {
    needSession();
    const json source = args.value("source", json::object());
    const std::string path = source.value("path", source.value("name", std::string()));
    if (path.empty()) throw Refusal("setBreakpoints needs a source with a path");
    // Off with the old points of this source, then on with the new ones:
    // one batch to every program, whose replies are awaited together.
    std::vector<Command> batch;
    for (const Point& p : points[path]) {
      Command c;
      c.code = p.trace ? CommandCode::RemoveTracepoint : CommandCode::RemoveBreakpoint;
      c.function = p.pou;
      c.line = p.line;
      batch.push_back(std::move(c));
    }
    points[path].clear();
    json result = json::array();
    std::set<std::pair<std::string, std::int32_t>> placed;
    for (const json& b : args.value("breakpoints", json::array())) {
      const std::int32_t line = b.value("line", 0);
      json out{{"id", nextBreakpointId++}, {"verified", false}, {"line", line}, {"source", source}};
      try {
        if (b.contains("hitCondition") && !b["hitCondition"].get<std::string>().empty())
          throw RequestError("hit counts are not supported by the runtime");
        if (!sourceMap) throw RequestError("the application's manifest holds no source map");
        const std::optional<BreakpointPlace> place = sourceMap->place(path, line);
        if (!place) throw RequestError("no statement of the application on or after this line of " + path);
        Command c;
        c.function = place->pou;
        c.line = place->line;
        if (const std::string cond = b.value("condition", std::string()); !cond.empty()) {
          const Condition parsed = parseCondition(cond);
          c.op1 = parsed.op1;
          c.op = parsed.op;
          c.op2 = parsed.op2;
        }
        const bool trace = b.contains("logMessage");
        if (trace) {
          c.code = CommandCode::SetTracepoint;
          c.message = logTemplate(b["logMessage"].get<std::string>());
          c.cycle = 0;
        } else {
          c.code = CommandCode::SetBreakpoint;
        }
        if (check) {
          if (std::string why = check->refuse(c); !why.empty()) throw RequestError(why);
        }
        if (!placed.insert({place->pou + (trace ? "\x01" : ""), place->line}).second)
          throw RequestError("another breakpoint of this request stands on line " + std::to_string(place->line));
        batch.push_back(std::move(c));
        points[path].push_back({place->pou, place->line, trace, out["id"].get<int>()});
        out["verified"] = true;
        out["line"] = place->line;
        if (place->moved)
          out["message"] = "moved from line " + std::to_string(line) + " to line " + std::to_string(place->line) +
                           ", the next line with a statement";
      } catch (const RequestError& e) {
        out["message"] = e.what();
      }
      result.push_back(std::move(out));
    }
    for (auto& link : links)
      if (!link->gone) link->send(batch);
    for (auto& link : links)
      if (!link->gone) link->awaitOks(batch.size());
    return {{"breakpoints", std::move(result)}};
  }

  // ---- stack and variables --------------------------------------------------

  json sourceOf(const std::string& pou) const {
    if (!sourceMap) return nullptr;
    const std::optional<std::string> file = sourceMap->fileOf(pou);
    if (!file) return nullptr;
    std::filesystem::path p(*file);
    if (p.is_relative()) p = (sourceBase / p).lexically_normal();
    return {{"name", p.filename().string()}, {"path", p.string()}};
  }

  json stackTrace(const json& args) {
    needSession();
    Link& link = linkOf(args);
    if (!link.stopped) throw Refusal("program " + link.program + " is running");
    const std::vector<Frame> frames = framesOf(link.callStack(), link.function, link.line);
    json list = json::array();
    const int thread = threadOf(link);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      json f{{"id", thread * 100000 + static_cast<int>(i)},
             {"name", frames[i].pou},
             {"line", frames[i].line},
             {"column", frames[i].line > 0 ? 1 : 0}};
      if (json s = sourceOf(frames[i].pou); !s.is_null()) f["source"] = std::move(s);
      list.push_back(std::move(f));
    }
    return {{"stackFrames", std::move(list)}, {"totalFrames", frames.size()}};
  }

  const vm::Function* functionOf(const std::string& pou) const {
    if (!unit) return nullptr;
    const auto found = unit->callables().find(pou);
    return found == unit->callables().end() ? nullptr : dynamic_cast<const vm::Function*>(found->second);
  }

  int addScope(Scope::Kind kind, int thread) {
    const int ref = nextRef++;
    scopes[ref] = {kind, thread};
    return ref;
  }

  json scopesOf(const json& args) {
    needSession();
    const int frameId = args.value("frameId", -1);
    const int thread = frameId / 100000;
    const int index = frameId % 100000;
    if (thread < 1 || static_cast<std::size_t>(thread) > links.size()) throw Refusal("no frame " + std::to_string(frameId));
    Link& link = *links[static_cast<std::size_t>(thread) - 1];
    if (!link.stopped) throw Refusal("program " + link.program + " is running");
    json list = json::array();
    auto scope = [&](const std::string& name, Scope::Kind kind, const char* hint) {
      json s{{"name", name}, {"variablesReference", addScope(kind, thread)}, {"expensive", false}};
      if (hint != nullptr) s["presentationHint"] = hint;
      list.push_back(std::move(s));
    };
    // The runtime reads the frame the program stopped in; outer frames show
    // the globals only.
    if (index == 0) {
      if (!entries(Scope{Scope::Locals, thread}, link).empty()) scope("Locals", Scope::Locals, "locals");
      if (!entries(Scope{Scope::Members, thread}, link).empty()) {
        const vm::Function* f = functionOf(link.function);
        scope((f->kind() == vm::Callable::kProgram ? "Program " : "Instance of ") + f->name(), Scope::Members, nullptr);
      }
    }
    if (!entries(Scope{Scope::Globals, thread}, link).empty()) scope("Globals", Scope::Globals, nullptr);
    if (!entries(Scope{Scope::Retained, thread}, link).empty()) scope("Retained globals", Scope::Retained, nullptr);
    return {{"scopes", std::move(list)}};
  }

  /// A variable of a scope and how the runtime reaches its bytes.
  struct Entry {
    const vm::Parameter* p = nullptr;
    enum How { Slot, Instance, Global, Unreadable } how = Unreadable;
    std::string remote;  // remote-access path, "" when there is none
  };

  static constexpr std::uint32_t kProgramKind = vm::Callable::kProgram;
  static constexpr std::uint32_t kBlockKind = 4;

  /// The variables of a scope at the stop of the link. A program's frame
  /// holds the address of each variable in 8 bytes at the variable's
  /// offset; a function block's frame holds its instance's address first,
  /// the members lying at their offsets in the instance. Temporaries and
  /// the variables of functions live where compiled code keeps them, which
  /// the runtime cannot read.
  std::vector<Entry> entries(const Scope& s, Link& link) const {
    std::vector<Entry> out;
    if (!unit) return out;
    if (s.kind == Scope::Globals || s.kind == Scope::Retained) {
      for (const auto& [name, p] : unit->global()) {
        if (p == nullptr) continue;
        const bool retained = p->access == vm::Access::GlobalPersistent;
        if (retained == (s.kind == Scope::Retained)) out.push_back({p, Entry::Global, "." + p->name});
      }
      std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.p->offset < b.p->offset; });
      return out;
    }
    const vm::Function* f = functionOf(link.function);
    if (f == nullptr) return out;
    for (const vm::Parameter* p : f->parameters()) {
      if (p == nullptr) continue;
      const vm::Access a = p->access;
      if (a == vm::Access::External || a == vm::Access::Global || a == vm::Access::GlobalPersistent ||
          a == vm::Access::GlobalConstant || a == vm::Access::Internal)
        continue;
      const bool temporary = a == vm::Access::Temp || a == vm::Access::TempConstant;
      if (f->kind() == kProgramKind && !temporary) {
        if (s.kind == Scope::Members) out.push_back({p, Entry::Slot, f->name() + "." + p->name});
      } else if (f->kind() == kBlockKind && !temporary) {
        if (s.kind == Scope::Members) out.push_back({p, Entry::Instance, ""});
      } else if (s.kind == Scope::Locals) {
        out.push_back({p, Entry::Unreadable, ""});
      }
    }
    return out;
  }

  json variableOf(const Node& n, const std::string& name) {
    json v{{"name", name},
           {"value", n.root->bytes.empty()
                         ? std::string("(not readable: compiled code keeps it out of the runtime's reach)")
                         : vm::ValueLiteral::format(*n.layout, n.root->bytes.data() + (n.layout->offset - n.root->layout.offset))},
           {"type", n.type.empty() ? typeOfLayout(*n.layout) : n.type},
           {"evaluateName", n.evalName},
           {"variablesReference", 0}};
    if (expandable(*n.layout) && !n.root->bytes.empty()) {
      const int ref = nextRef++;
      nodes[ref] = n;
      v["variablesReference"] = ref;
      if (!n.layout->members.empty() && n.layout->members.front().name.starts_with("["))
        v["indexedVariables"] = n.layout->members.size();
    }
    return v;
  }

  static std::string childPath(const std::string& base, const std::string& member) {
    if (base.empty()) return "";
    return member.starts_with("[") ? base + member : base + "." + member;
  }

  static std::uint32_t checkedSize(const vm::Parameter& p) {
    if (p.size > vm::debugger::kMaxMemoryRead)
      throw Refusal(p.name + " is too large to read (" + std::to_string(p.size) + " bytes)");
    return p.size;
  }

  /// Reads the entries, each whole (a block's instance once for all).
  std::vector<Node> read(const std::vector<Entry>& list, Link& link, int thread, const std::string& evalPrefix) {
    std::vector<unsigned char> instance;
    bool instanceRead = false;
    std::vector<Node> out;
    for (const Entry& e : list) {
      auto root = std::make_shared<Root>();
      root->layout = Layouts(*unit).of(*e.p, 0, e.p->name);
      switch (e.how) {
        case Entry::Global:
          root->bytes = link.read(CommandCode::ReadMemoryByOffset, e.p->offset, checkedSize(*e.p));
          break;
        case Entry::Slot:
          root->bytes = link.read(CommandCode::ReadMemoryByRef, e.p->offset, checkedSize(*e.p));
          break;
        case Entry::Instance: {
          if (!instanceRead) {
            std::uint64_t size = 0;
            for (const Entry& m : list)
              if (m.how == Entry::Instance) size = std::max<std::uint64_t>(size, std::uint64_t{m.p->offset} + m.p->size);
            if (size > vm::debugger::kMaxMemoryRead) throw Refusal("the instance is too large to read");
            instance = link.read(CommandCode::ReadMemoryByRef, 0, static_cast<std::uint32_t>(size));
            instanceRead = true;
          }
          root->bytes.assign(instance.begin() + e.p->offset, instance.begin() + e.p->offset + e.p->size);
          break;
        }
        case Entry::Unreadable:
          break;
      }
      if (e.how != Entry::Unreadable) root->bytes.resize(e.p->size);
      Node n;
      n.root = root;
      n.layout = &root->layout;
      n.path = e.remote;
      n.evalName = evalPrefix + e.p->name;
      n.type = typeText(*e.p);
      n.thread = thread;
      out.push_back(std::move(n));
    }
    return out;
  }

  std::vector<Node> children(int ref, Link*& linkOut) {
    std::vector<Node> out;
    if (const auto s = scopes.find(ref); s != scopes.end()) {
      Link& link = *links[static_cast<std::size_t>(s->second.thread) - 1];
      if (!link.stopped) throw Refusal("program " + link.program + " is running");
      linkOut = &link;
      const bool global = s->second.kind == Scope::Globals || s->second.kind == Scope::Retained;
      return read(entries(s->second, link), link, s->second.thread, global ? "." : "");
    }
    const auto n = nodes.find(ref);
    if (n == nodes.end()) throw Refusal("the variables of reference " + std::to_string(ref) + " are no longer there (the program ran on)");
    linkOut = links[static_cast<std::size_t>(n->second.thread) - 1].get();
    for (const vm::ValueLayout& m : n->second.layout->members) {
      Node c = n->second;
      c.layout = &m;
      c.path = childPath(n->second.path, m.name);
      c.evalName = childPath(n->second.evalName, m.name);
      c.type.clear();
      out.push_back(std::move(c));
    }
    return out;
  }

  json variables(const json& args) {
    needSession();
    Link* link = nullptr;
    json list = json::array();
    const std::vector<Node> kids = children(args.value("variablesReference", 0), link);
    const std::size_t start = args.value("start", 0);
    const std::size_t count = args.value("count", 0);
    for (std::size_t i = start; i < kids.size() && (count == 0 || i < start + count); ++i)
      list.push_back(variableOf(kids[i], kids[i].layout->name));
    return {{"variables", std::move(list)}};
  }

  KivoGaClientTag* remote() {
    if (!servePort) throw Refusal("no remote access port: attach with \"servePort\" to write variables");
    if (ga == nullptr || !KivoGaClient_isConnected(ga)) {
      if (ga != nullptr) KivoGaClient_close(ga);
      ga = KivoGaClient_open(host.c_str(), *servePort);
      if (ga == nullptr)
        throw Refusal("cannot reach the runtime's remote access on " + host + ":" + std::to_string(*servePort));
    }
    return ga;
  }

  void writeRemote(const std::string& path, const std::vector<unsigned char>& bytes) {
    KivoGaClientTag* client = remote();
    KivoGaMemInfo_t range{};
    if (!KivoGaClient_find(client, path.c_str(), &range, nullptr))
      throw Refusal("remote access knows no variable " + path);
    if (range.size != bytes.size()) throw Refusal("remote access sees " + path + " with another size");
    if (KivoGaClient_write(client, range.memoryBase, range.offset, bytes.data(), range.size) == 0) {
      if (KivoGaClient_lastExchange(client) == KivoGaError_Refused)
        throw Refusal("the runtime refused to write " + path +
                      (range.memoryBase < KIVO_GA_MEMORY_GLOBAL
                           ? ": a program standing at a stop keeps its variables until it runs on; globals can be written at any time"
                           : ""));
      throw Refusal("the write of " + path + " did not reach the runtime");
    }
  }

  json setVariable(const json& args) {
    needSession();
    Link* link = nullptr;
    const int ref = args.value("variablesReference", 0);
    const std::string name = args.value("name", std::string());
    const std::string text = args.value("value", std::string());
    std::vector<Node> kids = children(ref, link);
    const auto it = std::find_if(kids.begin(), kids.end(), [&](const Node& n) { return n.layout->name == name; });
    if (it == kids.end()) throw Refusal("no variable " + name + " here");
    Node& n = *it;
    if (n.root->bytes.empty()) throw Refusal(name + " cannot be read or written at a stop: compiled code keeps it out of the runtime's reach");
    if (n.path.empty())
      throw Refusal(name + " lies in a frame or instance that remote access cannot name; only program variables and globals can be written");
    const std::size_t at = n.layout->offset - n.root->layout.offset;
    std::vector<unsigned char> bytes(n.root->bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     n.root->bytes.begin() + static_cast<std::ptrdiff_t>(at + n.layout->size));
    vm::ValueLayout relative = *n.layout;
    shift(relative, n.layout->offset);
    try {
      vm::ValueLiteral::parse(relative, text, bytes.data());
    } catch (const std::invalid_argument& e) {
      throw Refusal(e.what());
    }
    writeRemote(n.path, bytes);
    std::copy(bytes.begin(), bytes.end(), n.root->bytes.begin() + static_cast<std::ptrdiff_t>(at));
    json v = variableOf(n, name);
    return {{"value", v["value"]}, {"type", v["type"]}, {"variablesReference", v["variablesReference"]}};
  }

  static void shift(vm::ValueLayout& l, std::size_t by) {
    l.offset -= by;
    for (auto& m : l.members) shift(m, by);
  }

  json evaluate(const json& args) {
    needSession();
    std::string expression = args.value("expression", std::string());
    while (!expression.empty() && std::isspace(static_cast<unsigned char>(expression.back()))) expression.pop_back();
    while (!expression.empty() && std::isspace(static_cast<unsigned char>(expression.front()))) expression.erase(0, 1);
    if (expression.empty() || !std::all_of(expression.begin(), expression.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '_' || c == '.' || c == '[' || c == ']' || c == ',' || c == ' ' || c == '-';
        }))
      throw Refusal("'" + expression + "' is not a variable path: evaluate takes variables such as cnt, pos.x or hist[2]");
    const int frameId = args.value("frameId", 0);
    const int thread = frameId > 0 ? frameId / 100000 : 0;
    Link* link = nullptr;
    if (thread >= 1 && static_cast<std::size_t>(thread) <= links.size()) link = links[static_cast<std::size_t>(thread) - 1].get();
    if (link == nullptr)
      for (auto& l : links)
        if (l->stopped) link = l.get();
    if (link == nullptr || !link->stopped) throw Refusal("variables can be evaluated while a program stands at a stop");
    // The first name: a variable of the stopped POU, a global, or the POU's
    // own name before one of its variables.
    std::size_t end = 0;
    while (end < expression.size() && expression[end] != '.' && expression[end] != '[') ++end;
    std::string head = expression.substr(0, end);
    std::string rest = expression.substr(end);
    if (head.empty() && rest.starts_with(".")) {  // ".gName": a global
      rest.erase(0, 1);
      end = 0;
      while (end < rest.size() && rest[end] != '.' && rest[end] != '[') ++end;
      head = rest.substr(0, end);
      rest = rest.substr(end);
    } else if (sameName(head, link->function) && rest.starts_with(".")) {
      rest.erase(0, 1);
      end = 0;
      while (end < rest.size() && rest[end] != '.' && rest[end] != '[') ++end;
      head = rest.substr(0, end);
      rest = rest.substr(end);
    }
    std::optional<Node> found;
    const int t = threadOf(*link);
    for (Scope::Kind kind : {Scope::Locals, Scope::Members, Scope::Globals, Scope::Retained}) {
      if (found) break;
      const std::vector<Entry> list = entries(Scope{kind, t}, *link);
      for (const Entry& e : list)
        if (sameName(e.p->name, head)) {
          found = read({e}, *link, t, kind == Scope::Globals || kind == Scope::Retained ? "." : "").front();
          break;
        }
    }
    if (!found) throw Refusal("no variable " + head + " in " + link->function + " or among the globals");
    Node n = *found;
    // Members and elements.
    while (!rest.empty()) {
      std::string part;
      if (rest.front() == '.') {
        std::size_t e = 1;
        while (e < rest.size() && rest[e] != '.' && rest[e] != '[') ++e;
        part = rest.substr(1, e - 1);
        rest.erase(0, e);
      } else {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) throw Refusal("'[' without ']' in " + expression);
        part.clear();
        for (char c : rest.substr(0, close + 1))
          if (!std::isspace(static_cast<unsigned char>(c))) part.push_back(c);
        rest.erase(0, close + 1);
      }
      const auto m = std::find_if(n.layout->members.begin(), n.layout->members.end(),
                                  [&](const vm::ValueLayout& l) { return sameName(l.name, part); });
      if (m == n.layout->members.end()) throw Refusal(expression + ": no member or element " + part);
      n.path = childPath(n.path, m->name);
      n.layout = &*m;
      n.type.clear();
    }
    n.evalName = expression;
    json v = variableOf(n, expression);
    return {{"result", v["value"]}, {"type", v["type"]}, {"variablesReference", v["variablesReference"]}};
  }

  // ---- ending ----------------------------------------------------------------

  /// Removes this session's points and lets stopped programs run on.
  void leave() {
    for (auto& link : links) {
      if (link->gone) continue;
      try {
        link->poll();
        for (const auto& [path, list] : points)
          for (const Point& p : list) {
            Command c;
            c.code = p.trace ? CommandCode::RemoveTracepoint : CommandCode::RemoveBreakpoint;
            c.function = p.pou;
            c.line = p.line;
            link->ok(c);
          }
        // A stop may have arrived and not been passed on yet; once the
        // points are off, no new one can come but from a step.
        const bool stopArrived = std::any_of(link->events.begin(), link->events.end(),
                                             [](const ServerMessage& m) { return m.code == MessageCode::Stopped; });
        if (link->stopped || stopArrived || link->pending != Link::Pending::None) {
          Command c;
          c.code = CommandCode::Continue;
          link->send(c);
          link->stopped = false;
          link->pending = Link::Pending::None;
        }
        link->finish(1000);
      } catch (const LinkLost&) {
        // Nothing left to leave tidy.
      } catch (const LinkGone&) {
        // Nor here: the program went with the change.
      }
    }
    points.clear();
  }

  void end(bool terminateRuntime) {
    if (!launched || !terminateRuntime) leave();
    if (launched && child && terminateRuntime) child->end(5000);
    links.clear();
    finished = true;
  }

  // ---- dispatch --------------------------------------------------------------

  void handle(const json& m) {
    if (!m.is_object() || m.value("type", "") != "request") return;
    const std::string command = m.value("command", "");
    const json args = m.contains("arguments") && m["arguments"].is_object() ? m["arguments"] : json::object();
    try {
      if (finished && command != "disconnect") throw Refusal("the session has ended");
      if (command == "initialize") {
        respond(m, {{"supportsConfigurationDoneRequest", true},
                    {"supportsConditionalBreakpoints", true},
                    {"supportsLogPoints", true},
                    {"supportsSetVariable", true},
                    {"supportsEvaluateForHovers", true},
                    {"supportsTerminateRequest", true},
                    {"supportsHitConditionalBreakpoints", false},
                    {"supportsFunctionBreakpoints", false},
                    {"supportsStepBack", false},
                    {"exceptionBreakpointFilters", json::array()}});
      } else if (command == "launch" || command == "attach") {
        if (command == "launch")
          launch(args);
        else
          attach(args);
        respond(m, json::object());
        event("initialized");
        for (std::size_t i = 0; i < links.size(); ++i)
          event("thread", {{"reason", "started"}, {"threadId", static_cast<int>(i) + 1}});
      } else if (command == "configurationDone") {
        needSession();
        respond(m, json::object());
        if (stopOnEntry)
          for (auto& link : links) resume(*link, CommandCode::StepOver, Link::Pending::Entry);
      } else if (command == "setBreakpoints") {
        respond(m, setBreakpoints(args));
      } else if (command == "setExceptionBreakpoints") {
        respond(m, {{"breakpoints", json::array()}});
      } else if (command == "threads") {
        json list = json::array();
        for (std::size_t i = 0; i < links.size(); ++i)
          if (!links[i]->gone) list.push_back({{"id", static_cast<int>(i) + 1}, {"name", links[i]->program}});
        respond(m, {{"threads", std::move(list)}});
      } else if (command == "stackTrace") {
        respond(m, stackTrace(args));
      } else if (command == "scopes") {
        respond(m, scopesOf(args));
      } else if (command == "variables") {
        respond(m, variables(args));
      } else if (command == "setVariable") {
        respond(m, setVariable(args));
      } else if (command == "evaluate") {
        respond(m, evaluate(args));
      } else if (command == "continue" || command == "next" || command == "stepIn" || command == "stepOut") {
        needSession();
        Link& link = linkOf(args);
        link.poll();
        process();
        if (!link.stopped) throw Refusal("program " + link.program + " is running");
        // The runtime is told first: it runs on while the response travels.
        if (command == "continue") {
          resume(link, CommandCode::Continue, Link::Pending::None);
          respond(m, {{"allThreadsContinued", false}});
        } else if (command == "next") {
          resume(link, CommandCode::StepOver, Link::Pending::Step);
          respond(m, json::object());
        } else if (command == "stepIn") {
          resume(link, CommandCode::StepInto, Link::Pending::Step);
          respond(m, json::object());
        } else {
          const std::size_t depth = framesOf(link.callStack(), link.function, link.line).size();
          link.outDepth = depth > 1 ? depth - 1 : 1;
          resume(link, CommandCode::StepOver, depth > 1 ? Link::Pending::StepOut : Link::Pending::Step);
          respond(m, json::object());
        }
      } else if (command == "pause") {
        needSession();
        Link& link = linkOf(args);
        respond(m, json::object());
        if (!link.stopped) resume(link, CommandCode::StepInto, Link::Pending::Pause);
      } else if (command == "terminate") {
        needSession();
        if (!launched) throw Refusal("terminate ends a launched kivo-run only; disconnect leaves this one running");
        respond(m, json::object());
        end(true);
        event("terminated");
      } else if (command == "disconnect") {
        // A launched kivo-run has no one to read its output once the adapter
        // is gone: it ends with the session.
        if (!finished) end(launched);
        finished = true;
        disconnected = true;
        respond(m, json::object());
      } else {
        throw Refusal("kivo-dap does not support the request " + command);
      }
    } catch (const Refusal& e) {
      fail(m, e.what());
    } catch (const RequestError& e) {
      fail(m, e.what());
    } catch (const LinkLost& e) {
      fail(m, std::string("the connection to the runtime was lost: ") + e.what());
      lost(e.what());
    } catch (const std::exception& e) {
      fail(m, e.what());
    }
    try {
      process();
    } catch (const LinkLost& e) {
      lost(e.what());
    }
    flush();
  }

  std::vector<int> watched() const {
    std::vector<int> fds;
    if (finished) return fds;
    for (const auto& link : links)
      if (!link->gone) fds.push_back(link->fd());
    if (child) {
      if (child->out >= 0) fds.push_back(child->out);
      if (child->err >= 0) fds.push_back(child->err);
    }
    return fds;
  }

  void readable(int fd) {
    try {
      if (child && (fd == child->out || fd == child->err)) {
        std::vector<std::string> lines;
        const bool isErr = fd == child->err;
        Child::drain(isErr ? child->err : child->out, isErr ? child->errLine : child->outLine, lines);
        // The application's messages come over the debugger connections;
        // kivo-run's own complaints are passed on.
        if (isErr)
          for (const std::string& l : lines) output(l, "stderr");
        if (child->out < 0 && child->err < 0) {
          child->reap(true);
          lost("kivo-run ended (" + child->statusText() + ")");
        }
      } else {
        for (auto& link : links)
          if (!link->gone && link->fd() == fd) link->poll();
      }
      process();
    } catch (const LinkLost& e) {
      lost(e.what());
    }
    flush();
  }
};

Adapter::Adapter(Send send, std::string runtime) : impl_(std::make_unique<Impl>(std::move(send), std::move(runtime))) {}
Adapter::~Adapter() {
  if (!impl_->finished) impl_->end(true);
}
void Adapter::handle(const nlohmann::json& message) { impl_->handle(message); }
std::vector<int> Adapter::watched() const { return impl_->watched(); }
void Adapter::readable(int fd) { impl_->readable(fd); }
bool Adapter::finished() const { return impl_->finished; }
bool Adapter::disconnected() const { return impl_->disconnected; }
bool Adapter::runtimeLost() const { return impl_->runtimeLost; }
void Adapter::abandon() {
  if (!impl_->finished) impl_->end(true);
}

}  // namespace kivo::dap
