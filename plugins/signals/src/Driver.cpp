#include "Driver.h"

#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/ga/client/Symbol.h>
#include <kivo/ga/client/SymbolManager.h>

#include <Pt/System/Mutex.h>

#include <cstring>
#include <map>
#include <memory>

namespace zun::kivo {

/// One client connection shared by the stations that name its server and
/// port. The mutex serialises every use of the client handle.
struct Connection {
  KivoGaClientTag* client = nullptr;
  ::kivo::ga::client::SymbolManager symbols;
  Pt::System::Mutex mutex;
  unsigned users = 0;
};

namespace {

// Keyed by server text + ":" + port. Touched only from the host's
// initialise and deinitialise calls, which come from one thread.
std::map<std::string, std::unique_ptr<Connection>>& registry() {
  static std::map<std::string, std::unique_ptr<Connection>> connections;
  return connections;
}

}  // namespace

Driver::~Driver() { close(); }

bool Driver::open(const std::string& server, int port) {
  close();
  const std::string key = server + ":" + std::to_string(port);
  auto& connections = registry();
  if (auto found = connections.find(key); found != connections.end()) {
    ++found->second->users;
    connection_ = found->second.get();
    return true;
  }
  KivoGaClientTag* client = KivoGaClient_open(server.c_str(), port);
  if (client == nullptr) return false;
  auto connection = std::make_unique<Connection>();
  connection->client = client;
  connection->symbols.attach(client);
  connection->users = 1;
  connection_ = connection.get();
  connections.emplace(key, std::move(connection));
  return true;
}

const ::kivo::ga::client::Symbol* Driver::find(const std::string& path) {
  if (!connection_) return nullptr;
  Pt::System::MutexLock lock(connection_->mutex);
  return connection_->symbols.find(path);
}

bool Driver::read(std::uint32_t section, std::uint32_t offset, std::uint32_t size, void* destination) {
  if (!connection_) return false;
  // The bytes are copied out of the client's mirror before the lock is
  // released: another station's read on this connection rewrites it.
  Pt::System::MutexLock lock(connection_->mutex);
  const void* bytes = KivoGaClient_read(connection_->client, section, offset, size);
  if (bytes == nullptr) return false;
  std::memcpy(destination, bytes, size);
  return true;
}

int Driver::write(std::uint32_t section, std::uint32_t offset, const void* bytes, std::uint32_t length) {
  if (!connection_) return 0;
  Pt::System::MutexLock lock(connection_->mutex);
  return KivoGaClient_write(connection_->client, section, offset, bytes, length);
}

void Driver::close() {
  if (!connection_) return;
  auto& connections = registry();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->second.get() != connection_) continue;
    if (--it->second->users == 0) {
      std::unique_ptr<Connection> last = std::move(it->second);
      connections.erase(it);
      last->symbols.dettach();
      KivoGaClient_close(last->client);
    }
    break;
  }
  connection_ = nullptr;
}

std::size_t Driver::openConnections() { return registry().size(); }

}  // namespace zun::kivo
