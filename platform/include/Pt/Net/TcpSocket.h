#pragma once

#include <Pt/Api.h>
#include <Pt/Net/Endpoint.h>
#include <Pt/Signal.h>
#include <Pt/System/IODevice.h>

namespace Pt::Net {

class TcpServer;
class TcpSocketImpl;

/// A TCP connection as an IODevice. It owns its handle; destruction or
/// close() releases it, and connecting or accepting again replaces it.
/// Writing to a peer that has gone fails with an IOError, never a signal
/// that ends the process.
///
/// Thread rules: as IODevice, one thread uses a socket at a time, with one
/// exception: shutdown() may be called from any thread at any time; a
/// read or write that is blocked on the owning thread then returns
/// promptly (a read with 0, end of stream).
class KIVO_PT_API TcpSocket : public Pt::System::IODevice {
public:
  TcpSocket();
  ~TcpSocket() override;

  /// Connects, trying each address of the endpoint in turn, blocking at
  /// most timeout() ms in all. Throws ConnectFailed with the system's text
  /// when no address takes the connection, Pt::System::IOTimeout on time-out.
  void connect(const Endpoint& endpoint);
  /// Starts connecting; connected is emitted on the loop's thread when it
  /// has succeeded or failed, and endConnect() tells which. Throws
  /// std::logic_error without a loop.
  void beginConnect(const Endpoint& endpoint);
  /// Finishes the connect: returns when connected, throws ConnectFailed
  /// otherwise. Before connected it waits like connect() would.
  void endConnect();
  /// True while connecting.
  bool isConnecting() const;
  /// True from a successful connect or accept until close().
  bool isConnected() const;

  /// Takes one pending connection of the server, waiting at most timeout()
  /// ms for it. Throws Pt::System::IOError (IOTimeout on time-out).
  void accept(TcpServer& server);

  /// Sets TCP_NODELAY now and on every later connection of this socket.
  void setNoDelay(bool on);

  Endpoint localEndpoint() const;
  Endpoint peerEndpoint() const;

  /// Shuts both directions of the connection down without releasing the
  /// handle. Safe from any thread; harmless when not connected.
  void shutdown();

  /// Emitted on the loop's thread when a connect begun by beginConnect() ends.
  Signal<TcpSocket&> connected;

private:
  TcpSocketImpl& socketImpl() const;
};

}  // namespace Pt::Net
