#pragma once

#include <Pt/Net/TcpServer.h>

#include "LoopDescriptor.h"

namespace Pt::Net {

class TcpServerImpl : public Pt::System::LoopDescriptor {
public:
  explicit TcpServerImpl(TcpServer& owner) : owner_(&owner) {}

  void ownerGone() {
    release();
    owner_ = nullptr;
  }

  void listen(const Endpoint& endpoint, int backlog);
  void beginAccept();

protected:
  void ready(Direction direction) override;
  void dropped() override { acceptRequested_ = false; }

private:
  TcpServer* owner_;
  bool acceptRequested_ = false;
};

}  // namespace Pt::Net
