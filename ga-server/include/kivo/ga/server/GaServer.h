#pragma once

#include <Pt/Net/Endpoint.h>
#include <Pt/Net/ServerLimits.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kivo::ga::server {

class Device;
class GaServerImpl;

/// The controller side of the remote access protocol: listens on a TCP
/// endpoint and answers every request of every client from a Device.
/// Several clients are served at once on the server's own thread, each
/// connection's requests in order. Memory is copied under the unit's
/// global lock or the program's lock, one lock at a time.
///
/// The server keeps its limits whatever the clients send: a connection
/// beyond the cap is closed as soon as it is accepted, one that moves no
/// byte for the idle timeout is closed, and requests and answers of all
/// connections together stay under the ceiling of buffered bytes (a
/// request that would pass it ends its connection; an answer that would is
/// refused). When accept fails (no descriptor left) it tries again later,
/// waiting longer each time, and repeated failures are logged a few times
/// per interval.
///
/// The device must outlive the server. start() and stop() are for the
/// owning thread; the destructor stops.
class GaServer {
public:
  /// Device states the server answers to a status request. They are apart
  /// from the values a client sets itself (1, 11 and 2000).
  static constexpr std::uint32_t kStateRunning = 100;
  static constexpr std::uint32_t kStateStopped = 101;

  /// Throws std::invalid_argument for limits that leave no room.
  explicit GaServer(Device& device, const Pt::Net::ServerLimits& limits = defaultLimits());
  ~GaServer();
  GaServer(const GaServer&) = delete;
  GaServer& operator=(const GaServer&) = delete;

  /// Binds and starts serving. Throws Pt::System::IOError when the endpoint
  /// cannot be bound, std::logic_error when already started.
  void start(const Pt::Net::Endpoint& endpoint);
  /// Closes the listener and every connection and joins the thread.
  /// Harmless when not started.
  void stop();
  /// The device is about to change what it serves (its unit, its
  /// programs, its image): holds every request from the answer under way
  /// to deviceChanged(), which lays the memories out anew from the device;
  /// the connections stay open. The two in turn, on one thread, while the
  /// server runs.
  void deviceChanging();
  void deviceChanged();
  /// The endpoint actually bound (its port when started on port 0).
  Pt::Net::Endpoint localEndpoint() const;
  /// Connections open now.
  int connectionCount() const;
  /// Connections closed at once because the cap was reached, since construction.
  std::uint64_t refusedCount() const;
  /// Request and answer bytes the connections hold now. Any thread may ask.
  std::size_t bufferedBytes() const;

  /// 64 connections, a minute's idle timeout, and room for one request of
  /// the protocol's largest size beside ordinary traffic.
  static Pt::Net::ServerLimits defaultLimits();

  /// "kivo-run", a tab and the kit's version: the device information sent.
  static std::string deviceInfo();

private:
  std::unique_ptr<GaServerImpl> impl_;
};

}  // namespace kivo::ga::server
