#include <Pt/Net/TcpServer.h>

#include <Pt/System/IOError.h>
#include <Pt/System/MainLoop.h>

#include "Posix.h"
#include "TcpServerImpl.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace Pt::Net {

using Pt::System::MainLoopAccess;
namespace posix = Pt::System::posix;

void TcpServerImpl::listen(const Endpoint& endpoint, int backlog) {
  closeHandle();
  std::string error;
  const auto addresses = detail::resolve(endpoint, true, error);
  if (addresses.empty()) throw Pt::System::IOError("listen on " + endpoint.toString() + ": " + error);
  int lastError = 0;
  for (const auto& address : addresses) {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0 &&
        ::listen(fd, backlog > 0 ? backlog : 1) == 0) {
      adopt(fd);
      return;
    }
    lastError = errno;
    ::close(fd);
  }
  posix::throwIOError("listen on " + endpoint.toString(), lastError);
}

void TcpServerImpl::beginAccept() {
  if (!loop()) throw std::logic_error("beginAccept: server is not active on an event loop");
  if (!isOpen()) throw Pt::System::IOError("beginAccept: server is not listening");
  acceptRequested_ = true;
  arm(kIn);
}

void TcpServerImpl::ready(Direction) {
  if (!acceptRequested_) return;
  acceptRequested_ = false;
  auto keep = shared_from_this();  // the slot may destroy the server
  if (TcpServer* server = owner_) server->connectionPending.send(*server);
}

TcpServer::TcpServer() : impl_(std::make_shared<TcpServerImpl>(*this)) {}
TcpServer::~TcpServer() { impl_->ownerGone(); }

void TcpServer::listen(const Endpoint& endpoint, int backlog) { impl_->listen(endpoint, backlog); }
Endpoint TcpServer::localEndpoint() const { return detail::localEndpointOf(impl_->fd()); }
bool TcpServer::isListening() const { return impl_->isOpen(); }

void TcpServer::setActive(Pt::System::MainLoop& loop) { impl_->attach(MainLoopAccess::impl(loop)); }
void TcpServer::detach() { impl_->detachLoop(); }

Pt::System::MainLoop* TcpServer::loop() const {
  auto* l = impl_->loop();
  return l ? &l->owner() : nullptr;
}

void TcpServer::beginAccept() { impl_->beginAccept(); }
void TcpServer::close() { impl_->closeHandle(); }

}  // namespace Pt::Net
