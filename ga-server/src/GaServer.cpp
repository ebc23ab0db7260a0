#include <kivo/ga/server/GaServer.h>

#include "MemoryMap.h"

#include <kivo/ga/Protocol.h>
#include <kivo/ga/server/Device.h>
#include <kivo/vm/ProgramInfo.h>

#include <Pt/Connectable.h>
#include <Pt/Net/AcceptBackoff.h>
#include <Pt/Net/ConnectionBudget.h>
#include <Pt/Net/TcpServer.h>
#include <Pt/Net/TcpSocket.h>
#include <Pt/System/Clock.h>
#include <Pt/System/IOTimeout.h>
#include <Pt/System/LogLimiter.h>
#include <Pt/System/Logger.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Thread.h>
#include <Pt/System/Timer.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef KIVO_VERSION_TEXT
#error "KIVO_VERSION_TEXT must name the kit's version"
#endif

namespace kivo::ga::server {
namespace {

using protocol::Request;
using protocol::Response;

constexpr int kFailure = 200;
constexpr int kInfo = 400;
// Payload bytes asked for per read, so that a header announcing a large
// payload costs memory only as the bytes arrive.
constexpr std::uint32_t kReadChunk = 1u << 20;

const Pt::System::Logger& logger() { return Pt::System::Logger::get("kivo.ga.server.GaServer"); }

// How often idle connections are looked for: a quarter of the idle
// timeout, so that one is closed at most a quarter late, within bounds.
int sweepIntervalMs(std::chrono::milliseconds idle) {
  return static_cast<int>(std::clamp<std::int64_t>(idle.count() / 4, 10, 1000));
}

}  // namespace

class Connection;

class GaServerImpl : public Pt::Connectable {
public:
  GaServerImpl(Device& device, const Pt::Net::ServerLimits& limits)
      : device_(device), budget_(limits), limiter_(logger()) {
    listener_.connectionPending.connect(*this, &GaServerImpl::onPending);
    retryTimer_.timeout.connect(*this, &GaServerImpl::onRetry);
    sweepTimer_.timeout.connect(*this, &GaServerImpl::onSweep);
  }

  void start(const Pt::Net::Endpoint& endpoint);
  void stop();
  void deviceChanging() { deviceMutex_.lock(); }
  void deviceChanged();
  Pt::Net::Endpoint localEndpoint() const { return bound_; }
  int connectionCount() const { return count_.load(); }

  /// Answers one request into out. Runs on the server thread.
  void answer(std::uint8_t code, std::span<const unsigned char> payload, protocol::Frame& out);
  /// Called by a connection that has ended; it is released soon after.
  void release(std::uint64_t id);
  std::uint64_t nextId() { return ++lastId_; }
  Pt::System::MainLoop& loop() { return loop_; }
  Pt::Net::ConnectionBudget& budget() { return budget_; }
  std::uint64_t refusedCount() const { return budget_.refused(); }
  std::size_t bufferedBytes() const { return budget_.buffered(); }

private:
  void run();
  void onPending(Pt::Net::TcpServer& listener);
  void onRetry();
  void onSweep();
  void readBlocks(std::span<const unsigned char> payload, protocol::Frame& out);
  void writeBlocks(std::span<const unsigned char> payload, protocol::Frame& out);
  // Every range fits its section; for a write, also takes writes.
  bool allFit(bool forWrite = false) const;

  Device& device_;
  // Held for every answer, and from deviceChanging() to deviceChanged().
  std::mutex deviceMutex_;
  std::unique_ptr<MemoryMap> memory_;
  std::vector<std::string> programNames_;
  // The loop first, so that the listener and the sockets leave it before it goes.
  Pt::System::MainLoop loop_;
  Pt::Net::TcpServer listener_;
  Pt::Net::ConnectionBudget budget_;
  Pt::Net::AcceptBackoff backoff_;  // server thread only
  Pt::System::LogLimiter limiter_;
  Pt::System::Timer retryTimer_;  // accepts again after a failed accept
  Pt::System::Timer sweepTimer_;  // closes idle connections
  std::list<std::unique_ptr<Connection>> connections_;  // server thread only while running
  Pt::System::Thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  Pt::Net::Endpoint bound_;
  std::vector<protocol::Range> ranges_;  // scratch of the server thread
  std::uint64_t lastId_ = 0;
};

// One client: reads a request, answers it, reads the next. Bytes are read
// as they come, as many as fit, and cut into frames here; a client that
// sends its next request before the answer (which the protocol's clients
// never do) still gets its answers in order.
//
// Its buffers are held against the server's budget: the bytes of a request
// are reserved before they are read, those of an answer once it is built.
class Connection : public Pt::Connectable {
public:
  explicit Connection(GaServerImpl& server) : server_(server), id_(server.nextId()) {
    socket_.inputReady.connect(*this, &Connection::onInput);
    socket_.outputReady.connect(*this, &Connection::onOutput);
  }
  ~Connection() override {
    server_.budget().release(held_);
    if (admitted_) server_.budget().leave();
  }

  Pt::Net::TcpSocket& socket() { return socket_; }
  std::uint64_t id() const { return id_; }
  /// Called once the budget gave the connection its slot.
  void admitted() { admitted_ = true; }

  void begin() {
    socket_.setNoDelay(true);
    socket_.setActive(server_.loop());
    peer_ = socket_.peerEndpoint().toString();
    PT_LOG(logger(), kInfo, "client " << peer_ << " connected");
    touch();
    if (!growInput(kBuffer)) return;
    next();
  }

  /// Ends the connection when it has moved no byte for the idle time.
  void endIfIdle(std::int64_t nowUs, std::chrono::milliseconds idle) {
    if (ended_ || nowUs - lastActivityUs_ < std::chrono::duration_cast<std::chrono::microseconds>(idle).count()) return;
    end("idle for longer than the server's timeout");
  }

private:
  static constexpr std::size_t kBuffer = 4096;

  void touch() { lastActivityUs_ = Pt::System::Clock::getSystemTicks(); }

  // Holds the bytes of both buffers against the budget; false (nothing
  // changed) when that would pass the server's ceiling.
  bool hold(std::size_t bytes) {
    if (bytes > held_ && !server_.budget().reserve(bytes - held_)) return false;
    if (bytes < held_) server_.budget().release(held_ - bytes);
    held_ = bytes;
    return true;
  }

  // Makes the input buffer size bytes long, its memory taken from the
  // budget first; ends the connection when the budget has no room.
  bool growInput(std::size_t size) {
    if (size > in_.capacity() && !hold(size + out_.capacity())) {
      end("its request would pass the server's ceiling of buffered bytes");
      return false;
    }
    in_.reserve(size);
    in_.resize(size);
    return true;
  }

  // The answer is built; keeps it when the budget has room for it,
  // refuses the request otherwise.
  bool holdAnswer() {
    if (hold(in_.capacity() + out_.capacity())) return true;
    protocol::Frame().swap(out_);
    protocol::encodeResponse(out_, Response::Refused);
    if (hold(in_.capacity() + out_.capacity())) return true;
    end("no room left under the server's ceiling of buffered bytes");
    return false;
  }

  void releaseLarge() {
    // Large requests and answers (the image) do not stay with an idle
    // connection.
    if (out_.capacity() > kReadChunk) protocol::Frame().swap(out_);
    if (in_.capacity() > kReadChunk) std::vector<unsigned char>(in_.begin(), in_.begin() + filled_).swap(in_);
    hold(in_.capacity() + out_.capacity());
  }

  // Answers the request at the front of the buffer if it is complete, or
  // reads on.
  void next() {
    if (filled_ >= protocol::kHeaderSize) {
      const protocol::Header header = protocol::decodeHeader(in_.data());
      // Not a client of this protocol: nothing it sends can be trusted.
      if (header.length > protocol::kMaxPayload) return end("announced an oversized request");
      const std::size_t frame = protocol::kHeaderSize + header.length;
      if (filled_ >= frame) {
        server_.answer(header.code, std::span<const unsigned char>(in_.data() + protocol::kHeaderSize, header.length),
                       out_);
        if (!holdAnswer()) return;
        consumed_ = frame;
        sent_ = 0;
        socket_.beginWrite(reinterpret_cast<const char*>(out_.data()), out_.size());
        return;
      }
      // Room for the rest of the frame, but only as its bytes arrive: at
      // most twice what came so far, at least a chunk more.
      if (in_.size() < frame && !growInput(std::min(frame, std::max(filled_ + kReadChunk, 2 * filled_)))) return;
    }
    if (filled_ == in_.size() && !growInput(filled_ + kBuffer)) return;
    socket_.beginRead(reinterpret_cast<char*>(in_.data() + filled_), in_.size() - filled_);
  }

  void onInput(Pt::System::IODevice&) {
    try {
      const std::size_t n = socket_.endRead();
      if (n == 0 || socket_.isEof()) return end("closed the connection");
      touch();
      filled_ += n;
      next();
    } catch (const std::exception& e) {
      end(e.what());
    }
  }

  void onOutput(Pt::System::IODevice&) {
    try {
      sent_ += socket_.endWrite();
      touch();
      if (sent_ < out_.size()) {
        socket_.beginWrite(reinterpret_cast<const char*>(out_.data() + sent_), out_.size() - sent_);
        return;
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      filled_ -= consumed_;
      consumed_ = 0;
      releaseLarge();
      if (in_.size() < kBuffer && !growInput(kBuffer)) return;
      next();
    } catch (const std::exception& e) {
      end(e.what());
    }
  }

  void end(const char* why) {
    if (ended_) return;
    ended_ = true;
    PT_LOG(logger(), kInfo, "client " << peer_ << ": " << why);
    try {
      socket_.cancel();
      socket_.close();
    } catch (...) {
    }
    server_.release(id_);
  }

  GaServerImpl& server_;
  const std::uint64_t id_;  // never reused, unlike addresses
  Pt::Net::TcpSocket socket_;
  std::string peer_;
  std::vector<unsigned char> in_;  // filled_ bytes received, the first consumed_ of them answered
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
  protocol::Frame out_;
  std::size_t sent_ = 0;
  std::size_t held_ = 0;  // bytes of the budget this connection holds
  bool admitted_ = false;
  bool ended_ = false;
  std::int64_t lastActivityUs_ = 0;
};

void GaServerImpl::start(const Pt::Net::Endpoint& endpoint) {
  if (thread_.joinable()) throw std::logic_error("remote access server already started");
  if (!memory_) {
    memory_ = std::make_unique<MemoryMap>(device_);
    for (const vm::ProgramInfo* program : device_.programs())
      programNames_.push_back(program != nullptr ? program->name() : std::string());
  }
  listener_.listen(endpoint);
  bound_ = listener_.localEndpoint();
  listener_.setActive(loop_);
  listener_.beginAccept();
  retryTimer_.setActive(loop_);
  sweepTimer_.setActive(loop_);
  const std::chrono::milliseconds idle = budget_.limits().idleTimeout;
  if (idle.count() > 0) sweepTimer_.start(sweepIntervalMs(idle));
  stopping_ = false;
  thread_.init([this] { run(); });
  thread_.start();
}

void GaServerImpl::deviceChanged() {
  // Held since deviceChanging(): no answer runs.
  std::unique_lock held(deviceMutex_, std::adopt_lock);
  memory_ = std::make_unique<MemoryMap>(device_);
  programNames_.clear();
  for (const vm::ProgramInfo* program : device_.programs())
    programNames_.push_back(program != nullptr ? program->name() : std::string());
}

void GaServerImpl::run() {
  while (!stopping_.load()) {
    try {
      loop_.run();
    } catch (const std::exception& e) {
      PT_LOG(logger(), kFailure, "remote access server: " << e.what());
    }
  }
}

void GaServerImpl::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  loop_.exit();
  thread_.join();
  listener_.close();
  listener_.detach();
  retryTimer_.detach();
  sweepTimer_.detach();
  connections_.clear();
  count_ = 0;
}

void GaServerImpl::onPending(Pt::Net::TcpServer& listener) {
  auto connection = std::make_unique<Connection>(*this);
  // Only the connection that is waiting now: never block the server.
  connection->socket().setTimeout(0);
  try {
    connection->socket().accept(listener);
  } catch (const Pt::System::IOTimeout&) {
    // It went away before it was taken.
    listener.beginAccept();
    return;
  } catch (const std::exception& e) {
    // Out of descriptors or memory, most likely: trying again at once
    // would fail again at once, as long as the connection waits.
    const std::chrono::milliseconds delay = backoff_.failed();
    PT_LOG_LIMITED(limiter_, kFailure, "accept",
                   "remote access server cannot accept: " << e.what() << "; trying again in " << delay.count()
                                                          << " ms");
    retryTimer_.start(static_cast<int>(delay.count()));
    return;
  }
  backoff_.succeeded();
  if (!budget_.admit()) {
    // Closed at once: the client learns now, not after a time-out.
    PT_LOG_LIMITED(limiter_, kFailure, "refused",
                   "remote access server refused a client: the cap of " << budget_.limits().maxConnections
                                                                          << " connections is reached");
    connection->socket().close();
    listener.beginAccept();
    return;
  }
  connection->admitted();
  try {
    connection->begin();
    connections_.push_back(std::move(connection));
    count_ = static_cast<int>(connections_.size());
  } catch (const std::exception& e) {
    PT_LOG_LIMITED(limiter_, kFailure, "begin", "remote access server lost a client as it came: " << e.what());
  }
  listener.beginAccept();
}

void GaServerImpl::onRetry() {
  retryTimer_.stop();
  try {
    listener_.beginAccept();
  } catch (const std::exception& e) {
    PT_LOG(logger(), kFailure, "remote access server stops accepting: " << e.what());
  }
}

void GaServerImpl::onSweep() {
  const std::int64_t now = Pt::System::Clock::getSystemTicks();
  for (const std::unique_ptr<Connection>& connection : connections_)
    connection->endIfIdle(now, budget_.limits().idleTimeout);
}

void GaServerImpl::release(std::uint64_t id) {
  // Not from inside the connection's own notification.
  loop_.post([this, id] {
    connections_.remove_if([id](const std::unique_ptr<Connection>& c) { return c->id() == id; });
    count_ = static_cast<int>(connections_.size());
  });
}

bool GaServerImpl::allFit(bool forWrite) const {
  return std::all_of(ranges_.begin(), ranges_.end(),
                     [this, forWrite](const protocol::Range& r) { return memory_->fits(r, forWrite); });
}

void GaServerImpl::answer(std::uint8_t code, std::span<const unsigned char> payload, protocol::Frame& out) {
  std::lock_guard device(deviceMutex_);
  try {
    switch (static_cast<Request>(code)) {
      case Request::ReadMemory:
        ranges_.resize(1);
        if (!protocol::decodeReadMemory(payload, ranges_[0]) || !allFit()) break;
        if (!memory_->read(ranges_, protocol::startResponse(out, Response::MemoryData, ranges_[0].size))) break;
        return;
      case Request::ReadMemBlock:
        return readBlocks(payload, out);
      case Request::WriteMemory: {
        ranges_.resize(1);
        std::span<const unsigned char> data;
        if (!protocol::decodeWriteMemory(payload, ranges_[0], data) || !allFit(true)) break;
        if (!memory_->write(ranges_, data.data())) break;
        protocol::encodeResponse(out, Response::Ok);
        return;
      }
      case Request::WriteMemBlock:
        return writeBlocks(payload, out);
      case Request::RequestImage:
        protocol::encodeResponse(out, Response::ImageData, device_.image());
        return;
      case Request::RequestDeviceInfo:
        protocol::encodeDeviceInfo(out, GaServer::deviceInfo());
        return;
      case Request::StartDevice:
        protocol::encodeResponse(out, device_.start() ? Response::Ok : Response::Refused);
        return;
      case Request::StopDevice:
        protocol::encodeResponse(out, device_.stop() ? Response::Ok : Response::Refused);
        return;
      case Request::RequestStatus:
        protocol::encodeDeviceStatus(out, device_.isRunning() ? GaServer::kStateRunning : GaServer::kStateStopped);
        return;
      case Request::RequestPrograms:
        protocol::encodeProgramList(out, programNames_);
        return;
    }
  } catch (const std::exception& e) {
    PT_LOG(logger(), kFailure, "remote access request " << unsigned{code} << " failed: " << e.what());
  }
  // Unknown, malformed, out of range or failed: one answer all the same.
  protocol::encodeResponse(out, Response::Refused);
}

void GaServerImpl::readBlocks(std::span<const unsigned char> payload, protocol::Frame& out) {
  std::uint64_t total = 0;
  if (protocol::decodeReadMemBlock(payload, ranges_) && allFit()) {
    for (const protocol::Range& range : ranges_) total += range.size;
    if (total <= protocol::kMaxPayload &&
        memory_->read(ranges_, protocol::startResponse(out, Response::MemoryData2, total)))
      return;
  }
  protocol::encodeResponse(out, Response::Refused);
}

void GaServerImpl::writeBlocks(std::span<const unsigned char> payload, protocol::Frame& out) {
  std::span<const unsigned char> data;
  // Checked whole before anything is written: a block that does not fit
  // leaves the memories as they were. Only a program that cannot be held
  // still stops a block part way.
  const bool written = protocol::decodeWriteMemBlock(payload, ranges_, data) && allFit(true) &&
                       memory_->write(ranges_, data.data());
  protocol::encodeResponse(out, written ? Response::Ok : Response::Refused);
}

// ---- GaServer ----------------------------------------------------------------

GaServer::GaServer(Device& device, const Pt::Net::ServerLimits& limits)
    : impl_(std::make_unique<GaServerImpl>(device, limits)) {}

Pt::Net::ServerLimits GaServer::defaultLimits() {
  Pt::Net::ServerLimits limits;
  // Room for one request of the largest size, and ordinary traffic beside it.
  limits.maxBufferedBytes = std::size_t{protocol::kMaxPayload} + protocol::kHeaderSize + (std::size_t{64} << 20);
  return limits;
}

GaServer::~GaServer() { stop(); }

void GaServer::start(const Pt::Net::Endpoint& endpoint) { impl_->start(endpoint); }

void GaServer::stop() { impl_->stop(); }

void GaServer::deviceChanging() { impl_->deviceChanging(); }

void GaServer::deviceChanged() { impl_->deviceChanged(); }

Pt::Net::Endpoint GaServer::localEndpoint() const { return impl_->localEndpoint(); }

int GaServer::connectionCount() const { return impl_->connectionCount(); }

std::uint64_t GaServer::refusedCount() const { return impl_->refusedCount(); }

std::size_t GaServer::bufferedBytes() const { return impl_->bufferedBytes(); }

std::string GaServer::deviceInfo() { return std::string("kivo-run\t") + KIVO_VERSION_TEXT; }

}  // namespace kivo::ga::server
