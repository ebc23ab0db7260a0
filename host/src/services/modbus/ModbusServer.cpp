#include "ModbusServer.h"

#include "RequestHandler.h"

#include <kivo/host/Controller.h>
#include <kivo/host/Units.h>

#include <Pt/System/Logger.h>

#include <modbus/modbus.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::host::modbus {

using namespace std::chrono_literals;

namespace {

constexpr int kFailure = 200;

const Pt::System::Logger& logger() { return Pt::System::Logger::get("kivo.host.modbus.ModbusServer"); }

/// A libmodbus context that frees itself.
struct ContextDeleter {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};

}  // namespace

struct ModbusServer::Connection {
  int socket = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

// What a connection's thread holds: the request and a full mapping.
static_assert(ServerOptions::kConnectionBytes ==
              MODBUS_TCP_MAX_ADU_LENGTH + 2 * 65536 * sizeof(std::uint8_t) + 2 * 65536 * sizeof(std::uint16_t));

ModbusServer::ModbusServer(Controller& controller, const ModbusMap& map, ServerOptions options)
    : controller_(controller), map_(map), options_(std::move(options)), budget_(options_.limits),
      limiter_(logger()) {
  cache_ = std::make_unique<ReadCache>(controller, map, options_.freshness);
}

ModbusServer::~ModbusServer() { stop(); }

void ModbusServer::start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host = options_.endpoint.host();
  const std::string port = std::to_string(options_.endpoint.port());
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("modbus: cannot resolve " + options_.endpoint.toString() + ": " + gai_strerror(rc));
  std::string error = "no address";
  for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
    // Not blocking: a client that goes away between poll() and accept()
    // must not keep the accepting thread (and stop()) waiting.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0) {
      listener_ = fd;
      sockaddr_storage local{};
      socklen_t size = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
      char name[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
      getnameinfo(reinterpret_cast<sockaddr*>(&local), size, name, sizeof name, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV);
      bound_ = Pt::Net::Endpoint(name, static_cast<std::uint16_t>(std::stoi(service)));
    } else {
      error = std::strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listener_ < 0) throw std::runtime_error("modbus: cannot listen on " + options_.endpoint.toString() + ": " + error);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("modbus: cannot make a pipe");
  stopping_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void ModbusServer::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] auto n = write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    Pt::System::MutexLock guard(mutex_);
    for (auto& c : connections_) shutdown(c->socket, SHUT_RDWR);
  }
  reap(true);
  for (int* fd : {&listener_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

std::size_t ModbusServer::clients() const {
  Pt::System::MutexLock guard(mutex_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->done.load(); }));
}

void ModbusServer::applicationChanging() { gate_.close(); }

void ModbusServer::applicationChanged() {
  cache_->reset();
  gate_.open();
}

void ModbusServer::reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    Pt::System::MutexLock guard(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) {
    c->thread.join();
    close(c->socket);
  }
}

void ModbusServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // A blocking descriptor for libmodbus, whatever the listener's flags.
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Gone before it was taken: the next one, at once.
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO)
        continue;
      // Out of descriptors or memory, most likely: trying again at once
      // would fail again at once, as long as the connection waits.
      const std::chrono::milliseconds delay = backoff_.failed();
      PT_LOG_LIMITED(limiter_, kFailure, "accept",
                     "modbus server cannot accept: " << std::strerror(error) << "; trying again in " << delay.count()
                                                     << " ms");
      pollfd wake{wake_[0], POLLIN, 0};
      poll(&wake, 1, static_cast<int>(delay.count()));
      continue;
    }
    backoff_.succeeded();
    reap(false);
    admit(fd);
  }
}

void ModbusServer::admit(int fd) {
  // Refused at once: the client learns it now, not after a timeout.
  if (!budget_.admit()) {
    PT_LOG_LIMITED(limiter_, kFailure, "refused",
                   "modbus server refused a client: the cap of " << budget_.limits().maxConnections
                                                                 << " connections is reached");
    close(fd);
    return;
  }
  if (!budget_.reserve(ServerOptions::kConnectionBytes)) {
    budget_.leave();
    ++overCeiling_;
    PT_LOG_LIMITED(limiter_, kFailure, "ceiling",
                   "modbus server refused a client: its buffers would pass the ceiling of "
                       << budget_.limits().maxBufferedBytes << " bytes");
    close(fd);
    return;
  }
  Pt::System::MutexLock guard(mutex_);
  auto connection = std::make_unique<Connection>();
  connection->socket = fd;
  Connection* raw = connection.get();
  connections_.push_back(std::move(connection));
  try {
    raw->thread = std::thread([this, raw] { serve(*raw); });
  } catch (const std::exception& e) {
    connections_.pop_back();
    budget_.release(ServerOptions::kConnectionBytes);
    budget_.leave();
    PT_LOG_LIMITED(limiter_, kFailure, "thread", "modbus server lost a client as it came: " << e.what());
    close(fd);
  }
}

void ModbusServer::serve(Connection& connection) {
  std::unique_ptr<modbus_t, ContextDeleter> ctx(modbus_new_tcp("127.0.0.1", 0));
  if (ctx) {
    modbus_set_socket(ctx.get(), connection.socket);
    // Zero waits for ever: idle connections are kept.
    const auto idle = std::max<std::int64_t>(budget_.limits().idleTimeout.count(), 0);
    modbus_set_indication_timeout(ctx.get(), static_cast<std::uint32_t>(idle / 1000),
                                  static_cast<std::uint32_t>(idle % 1000) * 1000);
    // A request that stops half-way is given up after this.
    modbus_set_byte_timeout(ctx.get(), 1, 0);
    // libmodbus waits this long before it answers a request it finds
    // malformed (a count beyond the limits), to let the rest of the frame
    // arrive and be dropped; a server has no use for more.
    modbus_set_response_timeout(ctx.get(), 0, 20000);
    try {
      RequestHandler handler(controller_, map_, options_, *cache_, ctx.get());
      std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> request{};
      while (!stopping_) {
        const int length = modbus_receive(ctx.get(), request.data());
        if (length < 0) break;  // closed, idle too long, or malformed
        if (length == 0) continue;
        ChangeGate::Pass pass(gate_);
        if (!handler.answer(request.data(), length)) break;
      }
    } catch (const std::exception&) {
      // No memory for the mapping: the connection is closed.
    }
  }
  // The client learns at once that the connection ended; the descriptor is
  // closed only once the thread is joined, so that stop() never shuts down
  // a number the process has reused.
  shutdown(connection.socket, SHUT_RDWR);
  budget_.release(ServerOptions::kConnectionBytes);
  budget_.leave();
  connection.done = true;
}

ModbusServerService::ModbusServerService(ServerOptions options, std::string mapFile)
    : options_(std::move(options)), mapFile_(std::move(mapFile)) {}

ModbusServerService::~ModbusServerService() = default;

ModbusMap ModbusServerService::buildMap(const std::string& imagePath, vm::SymbolManager& symbols,
                                        const std::vector<MapEntry>& mapped, std::vector<std::string>* faults,
                                        std::vector<std::string>& skipped) {
  std::vector<MapEntry> located;
  const std::string manifest = manifestPath(imagePath);
  if (std::filesystem::exists(manifest)) {
    std::vector<LocatedVariable> variables;
    try {
      variables = readLocatedVariables(readJsonFile(manifest), manifest);
    } catch (const std::runtime_error& e) {
      if (faults == nullptr) throw;
      faults->push_back(e.what());
    }
    if (faults == nullptr) {
      located = locatedEntries(variables, manifest, skipped);
    } else {
      // One by one, so that a variable that no longer fits its location
      // leaves the others served.
      for (const auto& variable : variables) {
        try {
          for (auto& entry : locatedEntries({variable}, manifest, skipped)) located.push_back(std::move(entry));
        } catch (const std::runtime_error& e) {
          faults->push_back(e.what());
        }
      }
    }
  }
  return ModbusMap::build(std::move(located), mapped, symbols, faults);
}

void ModbusServerService::say(Controller& controller, const Prepared& prepared) {
  const std::string& name = controller.options().name;
  const auto said = [this](const std::string& line) {
    return std::find(said_.begin(), said_.end(), line) != said_.end();
  };
  for (const auto& line : prepared.skipped)
    if (!said(line)) controller.err() << name << ": modbus: " << line << std::endl;
  for (const auto& fault : prepared.faults)
    if (!said(fault))
      controller.err() << name << ": modbus: after the application change, " << fault
                       << "; its addresses answer exception 2 (illegal data address)" << std::endl;
  said_ = prepared.skipped;
  said_.insert(said_.end(), prepared.faults.begin(), prepared.faults.end());
}

void ModbusServerService::start(Controller& controller) {
  const std::string& name = controller.options().name;
  const std::string manifest = manifestPath(controller.imagePath());
  if (!mapFile_.empty()) mapped_ = readMapEntries(JsonFile(mapFile_));
  Prepared first;
  map_ = buildMap(controller.imagePath(), controller.symbols(), mapped_, nullptr, first.skipped);
  say(controller, first);
  if (map_.entries().empty())
    controller.err() << name << ": warning: the modbus server serves no variables (no located variables in "
                     << manifest << ", no --modbus-map)" << std::endl;
  server_ = std::make_unique<ModbusServer>(controller, map_, options_);
  server_->start();
  const Pt::Net::Endpoint bound = server_->localEndpoint();
  if (!options_.endpoint.isLoopback())
    controller.err() << name << ": warning: modbus on " << bound.toString()
                     << " has no authentication: whoever reaches it can read and write the served variables"
                     << std::endl;
  controller.err() << name << ": modbus server on " << bound.toString() << std::endl;
}

void ModbusServerService::stopping(Controller&) {
  if (server_) server_->stop();
}

void ModbusServerService::stop(Controller&) { server_.reset(); }

ServiceType modbusServerServiceType() {
  using namespace std::chrono_literals;
  ServiceType type;
  type.name = "modbus";
  const auto count = [](const std::string& text) {
    std::size_t end = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(text, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    if (end != text.size() || value < 1 || value > 1024)
      throw std::invalid_argument("expected a number of connections from 1 to 1024: " + text);
    return value;
  };
  const auto unitId = [](const std::string& text) -> std::optional<std::uint8_t> {
    if (text == "any") return std::nullopt;
    std::size_t end = 0;
    unsigned long value = 256;
    try {
      value = std::stoul(text, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    if (end != text.size() || value > 255) throw std::invalid_argument("expected a unit id from 0 to 255 or 'any': " + text);
    return static_cast<std::uint8_t>(value);
  };
  type.options = {
      {"modbus", "HOST:PORT",
       "serve the located variables and the --modbus-map variables over Modbus TCP on HOST:PORT (default host "
       "127.0.0.1; Modbus has no authentication)",
       false, "", [](const std::string& text) { Pt::Net::Endpoint::parse(text); }},
      {"modbus-map", "FILE", "a JSON map of variables to Modbus tables and addresses (overrides the manifest)", false,
       "", nullptr},
      {"modbus-max-clients", "N", "Modbus connections served at once; more are closed at once", false, "32",
       [count](const std::string& text) { count(text); }},
      {"modbus-unit-id", "ID", "the unit id the Modbus server answers (0 to 255), or any", false, "any",
       [unitId](const std::string& text) { unitId(text); }},
      {"modbus-idle-timeout", "TIME", "close a Modbus connection without requests for this long (a bare number is s)",
       false, "60s", [](const std::string& text) { checkDuration(text, 1s, 1ms); }},
  };
  type.create = [count, unitId](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    const auto value = [&](const char* name, const char* fallback) {
      return settings.has(name) ? settings.value(name) : std::string(fallback);
    };
    if (!settings.has("modbus")) {
      if (settings.has("modbus-map")) throw std::invalid_argument("--modbus-map needs --modbus HOST:PORT");
      return nullptr;
    }
    ServerOptions options;
    options.endpoint = Pt::Net::Endpoint::parse(settings.value("modbus"));
    options.limits = ServerOptions::limitsFor(static_cast<int>(count(value("modbus-max-clients", "32"))));
    options.unitId = unitId(value("modbus-unit-id", "any"));
    options.limits.idleTimeout =
        std::chrono::ceil<std::chrono::milliseconds>(parseDuration(value("modbus-idle-timeout", "60s"), 1s));
    return std::make_unique<ModbusServerService>(
        options, settings.has("modbus-map") ? settings.value("modbus-map") : std::string());
  };
  return type;
}

std::string ModbusServerService::changeRefusal(Controller&) const { return {}; }

namespace {

bool sameEntry(const MapEntry& a, const MapEntry& b) {
  return a.path == b.path && a.table == b.table && a.address == b.address && a.width == b.width &&
         a.wordOrder == b.wordOrder;
}

}  // namespace

std::string ModbusServerService::prepareChange(Controller&, const ChangeCandidate& next) {
  prepared_.reset();
  if (!server_) return {};
  Prepared prepared;
  try {
    if (!mapFile_.empty()) {
      prepared.mapped = readMapEntries(JsonFile(mapFile_));
      // What the file kept as it was may lose its variable with the
      // application; what it adds or edits must be right.
      for (auto& entry : prepared.mapped)
        entry.mustResolve =
            std::none_of(mapped_.begin(), mapped_.end(), [&](const MapEntry& old) { return sameEntry(old, entry); });
    }
    prepared.map = buildMap(next.imagePath, next.symbols, prepared.mapped, &prepared.faults, prepared.skipped);
  } catch (const std::exception& e) {
    return std::string("modbus: ") + e.what();
  }
  prepared_ = std::move(prepared);
  return {};
}

void ModbusServerService::applicationChanging(Controller&) {
  if (server_) server_->applicationChanging();
}

void ModbusServerService::applicationChanged(Controller& controller) {
  if (!server_) return;
  // The requests stay held until the map is the one of the application
  // that runs.
  struct Open {
    ModbusServer& server;
    ~Open() { server.applicationChanged(); }
  } open{*server_};
  std::optional<Prepared> prepared = std::move(prepared_);
  prepared_.reset();
  // A refused change leaves the map and what was said of it as they were.
  if (!controller.changeTaken()) return;
  if (!prepared) {
    // Not prepared against the application now running: nothing of the
    // old map may be served.
    map_ = ModbusMap();
    mapped_.clear();
    controller.err() << controller.options().name
                     << ": modbus: after the application change the server serves nothing: its map was not "
                        "prepared for the new application"
                     << std::endl;
    return;
  }
  mapped_ = std::move(prepared->mapped);
  map_ = std::move(prepared->map);
  say(controller, *prepared);
}

}  // namespace kivo::host::modbus
