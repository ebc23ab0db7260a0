#include "ToolSession.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivo::dbg {

namespace {

using vm::debugger::DataExpectation;
using vm::debugger::MessageCode;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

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

bool Connection::waitReadable(int ms) {
  if (pos_ < buffer_.size()) return true;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw ConnectionLost(systemError("poll"));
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

ToolSession::ToolSession(Connection& connection, std::ostream& out, int replyTimeoutMs)
    : connection_(connection), out_(out), replyTimeoutMs_(replyTimeoutMs), replies_(connection, out) {}

void ToolSession::poll() {
  while (connection_.waitReadable(0)) {
    replies_.readOne({});
    if (replies_.hasReply()) throw ConnectionLost("the server sent a reply that nothing asked for");
  }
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
  }
  using vm::debugger::CommandCode;
  const CommandCode code = t.command.code;
  if (code == CommandCode::StepOver || code == CommandCode::StepInto || code == CommandCode::Continue ||
      code == CommandCode::Terminate) {
    poll();  // a stop that arrived before this resume is not the next one
    replies_.clearStop();
  }
  connection_.send(vm::debugger::encodeCommand(t.command));
  if (!t.expectsOk && t.expect.kind == DataExpectation::None) return true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
  replies_.dropReply();
  while (!replies_.hasReply()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection_.waitReadable(static_cast<int>(left.count())))
      throw ConnectionLost("no reply from the server within " + std::to_string(replyTimeoutMs_) +
                           " ms (is another tool connected?)");
    replies_.readOne(t.expect);
  }
  const vm::debugger::ServerMessage reply = replies_.takeReply();
  if (t.expectsOk != (reply.code == MessageCode::Ok)) throw ConnectionLost("the server's reply does not fit the command");
  if (t.expectsOk) {
    out_ << "ok" << std::endl;
  } else if (t.expect.kind == DataExpectation::CallStack) {
    out_ << reply.text;
    if (!reply.text.empty() && reply.text.back() != '\n') out_ << '\n';
    out_ << std::flush;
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
  replies_.clearStop();
  return true;
}

}  // namespace kivo::dbg
