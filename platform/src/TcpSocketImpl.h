#pragma once

#include <Pt/Net/TcpSocket.h>

#include "IODeviceImpl.h"
#include "Posix.h"

#include <string>
#include <vector>

namespace Pt::Net {

class TcpServerImpl;

/// A socket's state: the device part plus connecting, which walks the
/// endpoint's addresses one after the other on the loop or blocking.
class TcpSocketImpl : public Pt::System::IODeviceImpl {
public:
  explicit TcpSocketImpl(TcpSocket& owner) : IODeviceImpl(owner), socket_(&owner) {}

  void ownerGone() override {
    socket_ = nullptr;
    IODeviceImpl::ownerGone();
  }

  void connect(const Endpoint& endpoint);
  void beginConnect(const Endpoint& endpoint);
  void endConnect();
  void accept(TcpServerImpl& server);
  void cancel() override;
  void setNoDelay(bool on);

  bool isConnecting() const { return connect_.active && !connect_.done; }
  bool connected = false;

protected:
  ssize_t readSome(char* buf, std::size_t n) override;
  ssize_t writeSome(const char* buf, std::size_t n) override;
  void ready(Direction direction) override;
  void dropped() override;
  void handleReplaced() override;

private:
  struct Connect {
    bool active = false;  // begun, not yet ended
    bool done = false;    // connected, or error holds why not
    std::string target;
    std::vector<detail::Address> addresses;
    std::size_t next = 0;
    int lastError = 0;
    std::string error;
    unsigned gen = 0;
  };

  void startConnect(const Endpoint& endpoint);
  /// Tries addresses until one is in progress or connected, or none is left.
  void attemptNext();
  /// The attempt in progress became writable: connected, or on to the next.
  void attemptFinished();
  void fail(const std::string& reason);
  void finishBlocking();
  void signalConnected();
  void applyOptions();

  TcpSocket* socket_;
  Connect connect_;
  bool noDelay_ = false;
};

}  // namespace Pt::Net
