#pragma once

#include <Pt/Api.h>
#include <Pt/Connectable.h>
#include <Pt/Net/Endpoint.h>
#include <Pt/Signal.h>

#include <memory>

namespace Pt::System {
class MainLoop;
}

namespace Pt::Net {

class TcpServerImpl;

/// A listening TCP socket. It owns its handle; destruction or close()
/// releases it. Connections are taken with TcpSocket::accept(); with a loop
/// (setActive), beginAccept() asks for one connectionPending signal on the
/// loop's thread when a connection waits to be accepted.
///
/// Thread rules: one thread uses a server at a time: the loop's thread while
/// the server is active on a running loop, any single thread otherwise.
class KIVO_PT_API TcpServer : public Connectable {
public:
  TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer() override;

  /// Binds (with address reuse) and listens. Port 0 picks a free port; see
  /// localEndpoint(). Closes a previous listening socket first. Throws
  /// Pt::System::IOError with the system's text on failure.
  void listen(const Endpoint& endpoint, int backlog = 16);
  /// The address and port actually bound.
  Endpoint localEndpoint() const;
  bool isListening() const;

  void setActive(Pt::System::MainLoop& loop);
  /// Leaves the loop; a pending beginAccept() is dropped.
  void detach();
  Pt::System::MainLoop* loop() const;

  /// Asks for connectionPending once, when a connection waits. Calling it
  /// again before that changes nothing. Throws std::logic_error without a
  /// loop, Pt::System::IOError when not listening.
  void beginAccept();

  /// Stops listening; connections not yet accepted are refused.
  void close();

  /// Emitted on the loop's thread when a connection can be accepted.
  Signal<TcpServer&> connectionPending;

private:
  friend class TcpSocket;
  std::shared_ptr<TcpServerImpl> impl_;
};

}  // namespace Pt::Net
