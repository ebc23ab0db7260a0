#include "ToolSession.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace kivo::dbg {

namespace {

using vm::debugger::DataExpectation;
using vm::debugger::MessageCode;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int g_interruptFd = -1;

}  // namespace

std::string backtrace(const std::string& stack, const std::string& function, int line) {
  // The server lists the calls outermost first, one "POU;LINE" a line, LINE
  // being where the caller made the call (0 for the task's own call).
  struct Frame {
    std::string pou;
    std::string calledAt;
  };
  std::vector<Frame> frames;
  std::istringstream in(stack);
  for (std::string entry; std::getline(in, entry);) {
    if (entry.empty()) continue;
    const std::size_t semicolon = entry.find(';');
    frames.push_back({entry.substr(0, semicolon), semicolon == std::string::npos ? "" : entry.substr(semicolon + 1)});
  }
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t at = frames.size() - 1 - i;
    out += '#' + std::to_string(i) + "  " + frames[at].pou;
    if (i == 0) {
      // The line is known for the frame the program stopped in.
      if (frames[at].pou == function) out += " at line " + std::to_string(line);
    } else if (const std::string& called = frames[at + 1].calledAt; !called.empty() && called != "0") {
      out += " at line " + called;
    }
    out += '\n';
  }
  if (frames.empty() && !function.empty()) out = "#0  " + function + " at line " + std::to_string(line) + '\n';
  return out;
}

Connection::Connection(const std::string& host, std::uint16_t port, int timeoutMs) : timeoutMs_(timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) throw ConnectionLost("cannot resolve " + host + ": " + ::gai_strerror(rc));
  std::string reason = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = systemError("socket");
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    reason = systemError("connect");
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) throw ConnectionLost("cannot connect to " + host + ":" + std::to_string(port) + ": " + reason);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ConnectionLost(systemError("send"));
    done += static_cast<std::size_t>(n);
  }
}

void Connection::watchInterrupt(int fd) { g_interruptFd = fd; }
int Connection::interruptFd() { return g_interruptFd; }

bool Connection::waitReadable(int ms) {
  if (pos_ < buffer_.size()) return true;
  pollfd p[2] = {{fd_, POLLIN, 0}, {g_interruptFd, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(p, g_interruptFd >= 0 ? 2 : 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw ConnectionLost(systemError("poll"));
    if (g_interruptFd >= 0 && p[1].revents != 0) throw Interrupted();
    return rc > 0;
  }
}

std::size_t Connection::readSome(unsigned char* buf, std::size_t n) {
  if (pos_ == buffer_.size()) {
    if (!waitReadable(timeoutMs_))
      throw ConnectionLost("the server sent no more within " + std::to_string(timeoutMs_) + " ms");
    buffer_.resize(64 * 1024);
    ssize_t got;
    do {
      got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw ConnectionLost(systemError("recv"));
    buffer_.resize(static_cast<std::size_t>(got));
    pos_ = 0;
    if (got == 0) return 0;
  }
  const std::size_t count = std::min(n, buffer_.size() - pos_);
  std::memcpy(buf, buffer_.data() + pos_, count);
  pos_ += count;
  return count;
}

void Connection::finish(int ms) {
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char sink[4096];
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

ToolSession::ToolSession(Connection& connection, std::ostream& out, int replyTimeoutMs, const UnitCheck* unit)
    : connection_(connection), out_(out), replyTimeoutMs_(replyTimeoutMs), unit_(unit), replies_(connection, out) {
  replies_.onNotice([this](const vm::debugger::ChangeNotice& notice) { noticed(notice); });
}

bool ToolSession::poll() {
  bool any = false;
  while (connection_.waitReadable(0)) {
    if (!any && !prompt_.empty()) out_ << "\r\033[K" << std::flush;
    any = true;
    replies_.readOne({});
    if (replies_.hasReply()) throw ConnectionLost("the server sent a reply that nothing asked for");
    if (replies_.halted()) stepping_ = false;
  }
  if (any) afterEvents();
  if (any && !prompt_.empty()) out_ << prompt_ << std::flush;
  return any;
}

void ToolSession::remember(const vm::debugger::Command& c) {
  using vm::debugger::CommandCode;
  const Point at{c.function, c.line};
  auto drop = [&](std::vector<Point>& points) { std::erase(points, at); };
  auto dropInfo = [&] {
    std::erase_if(breakInfo_, [&](const Breakpoint& b) { return b.function == c.function && b.line == c.line; });
  };
  switch (c.code) {
    case CommandCode::SetBreakpoint: {
      drop(breakpoints_);
      breakpoints_.push_back(at);
      dropInfo();
      Breakpoint b;
      b.number = nextBreak_++;
      b.function = c.function;
      b.line = c.line;
      static const char* const kOps[] = {"==", "!=", ">", "<", ">=", "<="};
      if (!c.op1.empty())
        b.condition = c.op1 + ' ' + (c.op >= 0 && c.op < 6 ? kOps[c.op] : "?") + ' ' + c.op2;
      breakInfo_.push_back(std::move(b));
      break;
    }
    case CommandCode::RemoveBreakpoint:
      drop(breakpoints_);
      dropInfo();
      break;
    case CommandCode::ClearBreakpoints:
      breakpoints_.clear();
      breakInfo_.clear();
      break;
    case CommandCode::SetTracepoint:
      drop(tracepoints_);
      tracepoints_.push_back(at);
      break;
    case CommandCode::RemoveTracepoint: drop(tracepoints_); break;
    case CommandCode::ClearTracepoints: tracepoints_.clear(); break;
    default: break;
  }
}

vm::debugger::ServerMessage ToolSession::exchange(const ToolCommand& t) {
  connection_.send(vm::debugger::encodeCommand(t.command));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
  replies_.dropReply();
  while (!replies_.hasReply()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection_.waitReadable(static_cast<int>(left.count())))
      throw ConnectionLost("no reply from the server within " + std::to_string(replyTimeoutMs_) + " ms");
    replies_.readOne(t.expect);
    if (replies_.halted()) stepping_ = false;
  }
  vm::debugger::ServerMessage reply = replies_.takeReply();
  if (t.expectsOk != (reply.code == MessageCode::Ok)) throw ConnectionLost("the server's reply does not fit the command");
  return reply;
}

std::string ToolSession::leave(bool waitReplies) {
  using vm::debugger::CommandCode;
  if (waitReplies) poll();
  std::string done;
  auto removeAll = [&](std::vector<Point>& points, CommandCode code, const char* what) {
    if (points.empty()) return;
    done += (done.empty() ? "removed " : ", ") + std::to_string(points.size()) + ' ' + what +
            (points.size() == 1 ? "" : "s");
    for (const Point& p : std::vector<Point>(points)) {
      ToolCommand t;
      t.kind = ToolCommand::Wire;
      t.command.code = code;
      t.command.function = p.first;
      t.command.line = p.second;
      t.expectsOk = true;
      if (waitReplies) {
        exchange(t);
      } else {
        connection_.send(vm::debugger::encodeCommand(t.command));
      }
    }
    points.clear();
  };
  removeAll(breakpoints_, CommandCode::RemoveBreakpoint, "breakpoint");
  removeAll(tracepoints_, CommandCode::RemoveTracepoint, "tracepoint");
  if ((replies_.halted() || stepping_) && !terminated_) {
    vm::debugger::Command go;
    go.code = CommandCode::Continue;
    connection_.send(vm::debugger::encodeCommand(go));
    replies_.resumed();
    stepping_ = false;
    done += (done.empty() ? "" : "; ") + std::string("the program runs on");
  }
  if (!done.empty()) connection_.finish(replyTimeoutMs_);
  return done;
}

bool ToolSession::run(const ToolCommand& t) {
  error_.clear();
  switch (t.kind) {
    case ToolCommand::Empty:
    case ToolCommand::Quit:
      return true;
    case ToolCommand::Help:
      out_ << helpText() << std::flush;
      return true;
    case ToolCommand::WaitStop:
      return waitStop(t.seconds);
    case ToolCommand::Wire:
      break;
    default:
      return runVariables(t);
  }
  using vm::debugger::CommandCode;
  const CommandCode code = t.command.code;
  if (unit_ != nullptr) {
    if (std::string why = unit_->refuse(t.command); !why.empty()) {
      error_ = "refused: " + why;
      return false;
    }
  }
  if (code == CommandCode::StepOver || code == CommandCode::StepInto || code == CommandCode::Continue ||
      code == CommandCode::Terminate) {
    poll();  // a stop that arrived before this resume is not the next one
    replies_.clearStop();
    connection_.send(vm::debugger::encodeCommand(t.command));
    replies_.resumed();
    stepping_ = code == CommandCode::StepOver || code == CommandCode::StepInto;
    stepped_ = stepping_;
    terminated_ = code == CommandCode::Terminate;
    return true;
  }
  if (code == CommandCode::GetCallStack && !replies_.halted()) {
    poll();
    if (!replies_.halted()) {
      error_ = "not stopped";
      return false;
    }
  }
  if (!t.expectsOk && t.expect.kind == DataExpectation::None) {
    connection_.send(vm::debugger::encodeCommand(t.command));
    return true;
  }
  const vm::debugger::ServerMessage reply = exchange(t);
  remember(t.command);
  afterEvents();
  if (t.expectsOk) {
    out_ << "ok";
    if (!t.note.empty()) out_ << " (" << t.note << ')';
    out_ << std::endl;
  } else if (t.expect.kind == DataExpectation::CallStack) {
    out_ << backtrace(reply.text, replies_.haltedIn(), replies_.haltedLine()) << std::flush;
  } else {
    out_ << hexDump(t.dumpBase, reply.data) << std::flush;
  }
  return true;
}

bool ToolSession::waitStop(double seconds) {
  poll();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  while (!replies_.stopSeen()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection_.waitReadable(static_cast<int>(left.count()))) {
      error_ = "the program did not stop within " + std::to_string(static_cast<std::int64_t>(seconds)) + " s";
      return false;
    }
    replies_.readOne({});
    if (replies_.hasReply()) throw ConnectionLost("the server sent a reply that nothing asked for");
  }
  stepping_ = false;
  replies_.clearStop();
  afterEvents();
  return true;
}

namespace {

bool samePou(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

void ToolSession::noticed(const vm::debugger::ChangeNotice& notice) {
  using vm::debugger::ChangeNotice;
  int number = 0;
  const auto same = [&](const Point& p) { return samePou(p.first, notice.function) && p.second == notice.line; };
  if (notice.kind == ChangeNotice::BreakpointDropped) {
    for (const Breakpoint& b : breakInfo_)
      if (samePou(b.function, notice.function) && b.line == notice.line) number = b.number;
    std::erase_if(breakInfo_, [&](const Breakpoint& b) { return samePou(b.function, notice.function) && b.line == notice.line; });
    std::erase_if(breakpoints_, same);
  } else if (notice.kind == ChangeNotice::TracepointDropped) {
    std::erase_if(tracepoints_, same);
  }
  out_ << ReplyDecoder::noticeText(notice, number) << std::endl;
}

void ToolSession::afterEvents() {
  if (replies_.stops() == stopsCounted_) return;
  stopsCounted_ = replies_.stops();
  if (!stepped_ && replies_.halted())
    for (Breakpoint& b : breakInfo_)
      if (b.function == replies_.haltedIn() && b.line == replies_.haltedLine()) ++b.hits;
  stepped_ = false;
  if (replies_.halted() && !displays_.empty() && !inDisplays_) printDisplays();
}

void ToolSession::printDisplays() {
  inDisplays_ = true;
  for (const Shown& d : std::vector<Shown>(displays_)) {
    out_ << d.number << ": " << d.path;
    try {
      const std::string value = valueOf(d.path);
      out_ << " = " << value << '\n';
    } catch (const ConnectionLost&) {
      inDisplays_ = false;
      throw;
    } catch (const Interrupted&) {
      inDisplays_ = false;
      throw;
    } catch (const std::exception& e) {
      // A display that cannot be read says why; the others still show.
      out_ << ": " << e.what() << '\n';
    }
  }
  out_ << std::flush;
  inDisplays_ = false;
}

std::string ToolSession::servedProgram() {
  if (!served_.empty()) return served_;
  if (replies_.halted()) {
    // The outermost call of the stack is the program of this port.
    ToolCommand t;
    t.kind = ToolCommand::Wire;
    t.command.code = vm::debugger::CommandCode::GetCallStack;
    t.expect = {DataExpectation::CallStack, 0};
    const vm::debugger::ServerMessage reply = exchange(t);
    const std::string first = reply.text.substr(0, reply.text.find_first_of(";\n"));
    if (!first.empty()) served_ = first;
  } else if (view_ != nullptr && view_->programs().size() == 1) {
    served_ = view_->programs().front();
  }
  return served_;
}

std::string ToolSession::valueOf(const std::string& path) {
  if (remote_ != nullptr && !replies_.halted()) return remote_->read(path);
  if (view_ == nullptr)
    throw std::invalid_argument("reading a variable needs --unit IMAGE, where the variables' places are "
                                "(or --ga HOST:PORT while the program runs)");
  const VariablePlace place = view_->locate(path);
  if (!place.program.empty()) {
    const std::string served = servedProgram();
    if (served.empty())
      throw std::runtime_error("the program this port debugs is known once it stops: read " + place.path +
                               " then, or give --ga HOST:PORT");
    if (!samePou(served, place.program)) {
      if (remote_ != nullptr) return remote_->read(path);
      throw std::runtime_error("this port debugs program " + served + "; " + place.path +
                               " is another program's (read it on that program's port, or give --ga HOST:PORT)");
    }
  }
  ToolCommand t;
  t.kind = ToolCommand::Wire;
  t.command.code = place.kind == VariablePlace::ByRef ? vm::debugger::CommandCode::ReadMemoryByRef
                                                      : vm::debugger::CommandCode::ReadMemoryByOffset;
  t.command.offset = place.offset;
  t.command.length = place.length;
  t.expect = {DataExpectation::Memory, place.length};
  const vm::debugger::ServerMessage reply = exchange(t);
  return VariableView::format(place, reply.data);
}

bool ToolSession::runVariables(const ToolCommand& t) {
  poll();
  try {
    switch (t.kind) {
      case ToolCommand::Print: {
        const std::string value = valueOf(t.path);
        out_ << t.path << " = " << value << std::endl;
        return true;
      }
      case ToolCommand::Set: {
        if (remote_ == nullptr) {
          error_ = "set writes through the controller's remote access: give --ga HOST:PORT (kivo-run --serve); "
                   "the debugger connection reads memory only";
          return false;
        }
        if (replies_.halted() && view_ != nullptr) {
          VariablePlace place;
          try {
            place = view_->locate(t.path);
          } catch (const std::invalid_argument&) {
            place.program.clear();  // remote access says what is wrong with the path
          }
          if (!place.program.empty() && samePou(servedProgram(), place.program)) {
            error_ = "cannot set " + place.path + " while its program stands at a stop: remote access writes "
                     "between two cycles, so continue first";
            return false;
          }
        }
        remote_->write(t.path, t.value);
        return true;
      }
      case ToolCommand::InfoLocals: {
        if (!replies_.halted()) {
          error_ = "not stopped";
          return false;
        }
        if (view_ == nullptr) {
          error_ = "info locals needs --unit IMAGE, where the variables' places are";
          return false;
        }
        const std::string pou = replies_.haltedIn();
        const std::vector<LocalVariable> locals = view_->locals(pou);
        if (locals.empty()) out_ << "no variables known for " << pou << '\n';
        for (const LocalVariable& v : locals) {
          if (!v.reachable) {
            out_ << v.name << " (" << v.type << "): not reachable: " << v.why << '\n';
            continue;
          }
          out_ << v.name << " = ";
          try {
            out_ << valueOf(v.place.path) << '\n';
          } catch (const std::invalid_argument& e) {
            out_ << "? (" << e.what() << ")\n";
          }
        }
        out_ << std::flush;
        return true;
      }
      case ToolCommand::InfoBreakpoints:
        if (breakInfo_.empty()) out_ << "no breakpoints set by this session\n";
        for (const Breakpoint& b : breakInfo_) {
          out_ << b.number << "  " << b.function << " line " << b.line;
          if (!b.condition.empty()) out_ << "  if " << b.condition;
          out_ << "  hit " << b.hits << (b.hits == 1 ? " time" : " times") << '\n';
        }
        out_ << std::flush;
        return true;
      case ToolCommand::Display: {
        if (t.path.empty()) {
          if (displays_.empty()) out_ << "no displays\n";
          for (const Shown& d : displays_) out_ << d.number << ": " << d.path << '\n';
          out_ << std::flush;
          return true;
        }
        if (view_ != nullptr && remote_ == nullptr) view_->locate(t.path);  // refuse a path that names nothing
        displays_.push_back({nextDisplay_++, t.path});
        if (replies_.halted() || remote_ != nullptr) {
          const Shown d = displays_.back();
          const std::string value = valueOf(d.path);
          out_ << d.number << ": " << d.path << " = " << value << std::endl;
        } else {
          out_ << displays_.back().number << ": " << displays_.back().path << " (shown at every stop)" << std::endl;
        }
        return true;
      }
      case ToolCommand::Undisplay: {
        const auto before = displays_.size();
        std::erase_if(displays_, [&](const Shown& d) { return d.number == t.number; });
        if (displays_.size() == before) {
          error_ = "no display number " + std::to_string(t.number);
          return false;
        }
        return true;
      }
      default:
        return true;
    }
  } catch (const std::invalid_argument& e) {
    error_ = e.what();
    return false;
  } catch (const ConnectionLost&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error& e) {
    error_ = e.what();
    return false;
  }
}

}  // namespace kivo::dbg
