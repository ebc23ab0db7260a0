#pragma once

#include <cstdint>
#include <string>

namespace kivo::ga::client {
class Symbol;
}

namespace zun::kivo {

struct Connection;

/// A station's handle on the client connection to one controller. Stations
/// naming the same server text and port share one connection, which stays
/// open until the last of them closes it. open, find and close are for the
/// host's initialise and deinitialise calls; read and write may be called
/// from station threads: each holds the connection's mutex for one client
/// call.
class Driver {
public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver();

  /// Shares or opens the connection to server:port; false when the
  /// controller cannot be reached or its application not downloaded.
  bool open(const std::string& server, int port);
  bool isOpen() const { return connection_ != nullptr; }
  /// The symbol of a variable path of the controller's application, or null.
  /// Valid until the connection is closed by its last user.
  const ::kivo::ga::client::Symbol* find(const std::string& path);
  /// Fetches size bytes of the section at offset from the controller into
  /// destination; false when the exchange failed.
  bool read(std::uint32_t section, std::uint32_t offset, std::uint32_t size, void* destination);
  /// Writes length bytes to the section at offset of the controller; the
  /// client's answer: length, or 0 on failure.
  int write(std::uint32_t section, std::uint32_t offset, const void* bytes, std::uint32_t length);
  void close();

  /// Number of connections open in this library (for diagnostics and tests).
  static std::size_t openConnections();

private:
  Connection* connection_ = nullptr;
};

}  // namespace zun::kivo
