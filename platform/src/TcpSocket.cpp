#include <Pt/Net/TcpSocket.h>

#include <Pt/Net/ConnectFailed.h>
#include <Pt/Net/TcpServer.h>
#include <Pt/System/IOTimeout.h>

#include "TcpServerImpl.h"
#include "TcpSocketImpl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace Pt::Net {

namespace posix = Pt::System::posix;

ssize_t TcpSocketImpl::readSome(char* buf, std::size_t n) { return ::recv(fd(), buf, n, 0); }

ssize_t TcpSocketImpl::writeSome(const char* buf, std::size_t n) {
  // MSG_NOSIGNAL: a vanished peer is an error to report, not SIGPIPE.
  return ::send(fd(), buf, n, MSG_NOSIGNAL);
}

void TcpSocketImpl::handleReplaced() {
  IODeviceImpl::handleReplaced();
  connected = false;
}

void TcpSocketImpl::dropped() {
  IODeviceImpl::dropped();
  connect_.active = false;
  ++connect_.gen;
}

void TcpSocketImpl::cancel() {
  const bool wasConnecting = isConnecting();
  IODeviceImpl::cancel();
  if (wasConnecting) replaceHandle(-1);  // a half-made connection is of no use
}

void TcpSocketImpl::setNoDelay(bool on) {
  noDelay_ = on;
  applyOptions();
}

void TcpSocketImpl::applyOptions() {
  if (!isOpen()) return;
  const int value = noDelay_ ? 1 : 0;
  ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void TcpSocketImpl::startConnect(const Endpoint& endpoint) {
  closeHandle();
  connect_.active = true;
  connect_.done = false;
  connect_.target = endpoint.toString();
  connect_.next = 0;
  connect_.lastError = 0;
  connect_.error.clear();
  std::string error;
  connect_.addresses = detail::resolve(endpoint, false, error);
  if (connect_.addresses.empty())
    fail(error);
  else
    attemptNext();
}

void TcpSocketImpl::attemptNext() {
  while (connect_.next < connect_.addresses.size()) {
    const detail::Address& address = connect_.addresses[connect_.next++];
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      connect_.lastError = errno;
      continue;
    }
    replaceHandle(fd);
    applyOptions();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
      connect_.done = true;
      connected = true;
      return;
    }
    if (errno == EINPROGRESS || errno == EINTR) return;
    connect_.lastError = errno;
    replaceHandle(-1);
  }
  fail(posix::errorText(connect_.lastError));
}

void TcpSocketImpl::attemptFinished() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    connect_.done = true;
    connected = true;
    return;
  }
  connect_.lastError = error;
  replaceHandle(-1);
  attemptNext();
}

void TcpSocketImpl::fail(const std::string& reason) {
  replaceHandle(-1);
  connect_.done = true;
  connect_.error = "connect to " + connect_.target + ": " + reason;
}

void TcpSocketImpl::connect(const Endpoint& endpoint) {
  startConnect(endpoint);
  endConnect();
}

void TcpSocketImpl::beginConnect(const Endpoint& endpoint) {
  if (!loop()) throw std::logic_error("beginConnect: socket is not active on an event loop");
  startConnect(endpoint);
  if (!connect_.done) {
    arm(kOut);
    return;
  }
  const unsigned gen = connect_.gen;
  postCall<TcpSocketImpl>([gen](TcpSocketImpl& self) {
    if (self.connect_.gen == gen && self.connect_.active) self.signalConnected();
  });
}

void TcpSocketImpl::ready(Direction direction) {
  if (direction == kOut && isConnecting()) {
    attemptFinished();
    if (connect_.done)
      signalConnected();
    else
      arm(kOut);
    return;
  }
  IODeviceImpl::ready(direction);
}

void TcpSocketImpl::signalConnected() {
  auto keep = shared_from_this();  // the slot may destroy the socket
  if (TcpSocket* socket = socket_) socket->connected.send(*socket);
}

void TcpSocketImpl::finishBlocking() {
  const posix::Deadline deadline(timeoutMs);
  while (!connect_.done) {
    if (!posix::waitReady(fd(), POLLOUT, deadline)) {
      const std::string target = connect_.target;
      closeHandle();
      throw Pt::System::IOTimeout("connect to " + target + " timed out after " + std::to_string(timeoutMs) + " ms");
    }
    attemptFinished();
  }
}

void TcpSocketImpl::endConnect() {
  if (!connect_.active) throw std::logic_error("endConnect: no connect pending");
  if (!connect_.done) finishBlocking();
  connect_.active = false;
  ++connect_.gen;
  if (!connect_.error.empty()) throw ConnectFailed(connect_.error);
}

void TcpSocketImpl::accept(TcpServerImpl& server) {
  if (!server.isOpen()) throw Pt::System::IOError("accept: server is not listening");
  closeHandle();
  const posix::Deadline deadline(timeoutMs);
  for (;;) {
    const int fd = ::accept4(server.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      adopt(fd);
      connected = true;
      applyOptions();
      return;
    }
    // A connection that vanished before it was taken is not this caller's fault.
    if (errno == ECONNABORTED || errno == EPROTO) continue;
    if (!posix::wouldBlock(errno)) posix::throwIOError("accept", errno);
    if (!posix::waitReady(server.fd(), POLLIN, deadline))
      throw Pt::System::IOTimeout("accept timed out after " + std::to_string(timeoutMs) + " ms");
  }
}

TcpSocket::TcpSocket() : IODevice(std::make_shared<TcpSocketImpl>(*this)) {}
TcpSocket::~TcpSocket() = default;

TcpSocketImpl& TcpSocket::socketImpl() const { return static_cast<TcpSocketImpl&>(impl()); }

void TcpSocket::connect(const Endpoint& endpoint) { socketImpl().connect(endpoint); }
void TcpSocket::beginConnect(const Endpoint& endpoint) { socketImpl().beginConnect(endpoint); }
void TcpSocket::endConnect() { socketImpl().endConnect(); }
bool TcpSocket::isConnecting() const { return socketImpl().isConnecting(); }
bool TcpSocket::isConnected() const { return socketImpl().connected && isOpen(); }
void TcpSocket::accept(TcpServer& server) { socketImpl().accept(*server.impl_); }
void TcpSocket::setNoDelay(bool on) { socketImpl().setNoDelay(on); }
Endpoint TcpSocket::localEndpoint() const { return detail::localEndpointOf(impl().fd()); }
Endpoint TcpSocket::peerEndpoint() const { return detail::peerEndpointOf(impl().fd()); }
void TcpSocket::shutdown() { socketImpl().shutdownHandle(); }

}  // namespace Pt::Net
