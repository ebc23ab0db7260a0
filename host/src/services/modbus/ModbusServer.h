#pragma once

#include "ChangeGate.h"
#include "ModbusMap.h"

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <Pt/Net/AcceptBackoff.h>
#include <Pt/Net/ConnectionBudget.h>
#include <Pt/Net/Endpoint.h>
#include <Pt/Net/ServerLimits.h>
#include <Pt/System/LogLimiter.h>
#include <Pt/System/Mutex.h>
#include <Pt/ThreadSafety.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::host {
class Controller;
}

namespace kivo::host::modbus {

class ReadCache;

struct ServerOptions {
  static constexpr int kDefaultMaxClients = 32;
  /// What one connection holds while it is open: the request it receives
  /// and the tables libmodbus builds its answers from. Fixed, whatever the
  /// client sends; reserved against the limits' buffer ceiling.
  static constexpr std::size_t kConnectionBytes = 260 + 2 * 65536 + 2 * 65536 * 2;
  /// The limits for a cap of maxClients: the idle timeout of 60 s and a
  /// buffer ceiling of maxClients connections.
  static Pt::Net::ServerLimits limitsFor(int maxClients) {
    Pt::Net::ServerLimits limits;
    limits.maxConnections = maxClients;
    limits.idleTimeout = std::chrono::seconds(60);
    limits.maxBufferedBytes = static_cast<std::size_t>(maxClients > 0 ? maxClients : 1) * kConnectionBytes;
    return limits;
  }

  Pt::Net::Endpoint endpoint{"127.0.0.1", 502};
  /// The cap on connections served at once (one more is closed as soon as
  /// it is accepted), the idle timeout (a connection without a request for
  /// that long is closed; zero or less keeps it) and the buffer ceiling.
  Pt::Net::ServerLimits limits = limitsFor(kDefaultMaxClients);
  /// The unit id served; any when unset. Another id is answered with
  /// exception 11 (gateway target device failed to respond).
  std::optional<std::uint8_t> unitId;
  /// The longest a request waits for a cycle to end before it is answered
  /// with exception 6 (server busy).
  std::chrono::milliseconds cycleWait{100};
  /// The oldest cached value a read answers with when no cycle ended since
  /// it was copied (a paused program, a value changed by remote access):
  /// one cycle period at most, and at most 100 ms; a shorter age here
  /// shortens it, zero leaves it (ReadCache).
  std::chrono::nanoseconds freshness{0};
};

/// A Modbus TCP server over the variables of a map, built on libmodbus: a
/// thread accepts connections, and each connection has a thread of its own
/// that receives a request, copies the values it names in or out of the
/// application between two cycles (ImageAccess) and sends the answer with
/// no lock held. Reads between the same two cycles share one copy of each
/// value (ReadCache), so that many clients take the cycle lock about once
/// per cycle rather than once per request. The cap, the idle timeout and
/// the buffer ceiling are the kit's server limits (Pt::Net::ConnectionBudget);
/// an accept that fails (no descriptor left) is retried after a back-off
/// (Pt::Net::AcceptBackoff), and repeated failures and refusals are logged
/// at a limited rate (kivo.host.modbus.ModbusServer, Pt::System::LogLimiter).
/// The map and the controller must outlive the server.
/// start() and stop() belong to one thread; the destructor stops.
class KIVO_HOST_API ModbusServer {
public:
  ModbusServer(Controller& controller, const ModbusMap& map, ServerOptions options);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  /// Listens and starts accepting. Throws std::runtime_error when it cannot listen.
  void start();
  /// Closes the listener and every connection and joins their threads;
  /// each ends within one cycle wait.
  void stop();
  /// Where the server listens (the port chosen for port 0).
  Pt::Net::Endpoint localEndpoint() const { return bound_; }
  /// Connections being served now.
  std::size_t clients() const;
  /// An application change is to switch: waits for the requests being
  /// answered and holds the next ones (their connections stay open) until
  /// applicationChanged().
  void applicationChanging();
  /// The map was rebuilt against the application now running (or the
  /// change was refused): forgets the cached values and lets the held
  /// requests through.
  void applicationChanged();
  /// Connections refused so far for the cap or the buffer ceiling.
  std::uint64_t refusedCount() const { return budget_.refused() + overCeiling_.load(); }

private:
  struct Connection;
  void acceptLoop();
  /// Serves the accepted descriptor in a thread of its own, or closes it
  /// when the limits leave no room.
  void admit(int fd);
  void serve(Connection& connection);
  void reap(bool all) KIVO_EXCLUDES(mutex_);

  Controller& controller_;
  const ModbusMap& map_;
  ServerOptions options_;
  std::unique_ptr<ReadCache> cache_;
  ChangeGate gate_;
  Pt::Net::ConnectionBudget budget_;
  Pt::Net::AcceptBackoff backoff_;  // the accepting thread's
  Pt::System::LogLimiter limiter_;
  std::atomic<std::uint64_t> overCeiling_{0};
  Pt::Net::Endpoint bound_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  mutable Pt::System::Mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_ KIVO_GUARDED_BY(mutex_);
};

/// Serves the application's located variables (from the manifest beside
/// the image) and the variables of a map file over Modbus TCP: --modbus.
class KIVO_HOST_API ModbusServerService final : public Service {
public:
  ModbusServerService(ServerOptions options, std::string mapFile);
  ~ModbusServerService() override;

  /// Reads the manifest and the map file, resolves every entry and
  /// listens; prints where, and a warning when other machines can reach
  /// it. Throws with a text naming the faulty entry.
  void start(Controller& controller) override;
  /// Closes the server while the tasks still run, so that no request
  /// reaches memory of a program being ended.
  void stopping(Controller& controller) override;
  void stop(Controller& controller) override;
  /// Follows an application change. Before the switch it reads the map
  /// file again and resolves it and the new manifest's located variables
  /// against the new application; a map file that no longer reads, or an
  /// entry it adds or edits that does not resolve, refuses the change with
  /// the file and line. During the switch it holds the requests; a change
  /// taken then serves the new map, one refused keeps the old. An entry
  /// the file kept as it was, whose path is gone or whose new type does
  /// not fit its place, is left out and named once: its addresses answer
  /// exception 2, as unmapped ones do.
  std::string changeRefusal(Controller& controller) const override;
  std::string prepareChange(Controller& controller, const ChangeCandidate& next) override;
  void applicationChanging(Controller& controller) override;
  void applicationChanged(Controller& controller) override;

  const ModbusMap& map() const { return map_; }
  ModbusServer* server() { return server_.get(); }

private:
  /// What a change is to serve once it is taken.
  struct Prepared {
    std::vector<MapEntry> mapped;
    ModbusMap map;
    /// Lines for the entries left out and the located variables not served.
    std::vector<std::string> faults, skipped;
  };

  /// The map entries and the located variables of the manifest beside
  /// imagePath resolved against symbols; with faults, an entry that does
  /// not resolve (and need not) is left out with a line there, else it
  /// throws. The located variables without a Modbus address go to skipped.
  static ModbusMap buildMap(const std::string& imagePath, vm::SymbolManager& symbols,
                            const std::vector<MapEntry>& mapped, std::vector<std::string>* faults,
                            std::vector<std::string>& skipped);
  /// Writes the lines not said before, and remembers those of now.
  void say(Controller& controller, const Prepared& prepared);

  ServerOptions options_;
  std::string mapFile_;
  /// The map file's entries as read for the application running, unresolved.
  std::vector<MapEntry> mapped_;
  ModbusMap map_;
  std::unique_ptr<ModbusServer> server_;
  std::optional<Prepared> prepared_;
  /// The lines said for the map served now, each said once.
  std::vector<std::string> said_;
};

/// --modbus HOST:PORT, --modbus-map FILE, --modbus-max-clients N,
/// --modbus-unit-id ID|any, --modbus-idle-timeout TIME.
KIVO_HOST_API ServiceType modbusServerServiceType();

}  // namespace kivo::host::modbus
