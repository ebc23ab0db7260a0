#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct KivoGaClientTag;

namespace kivo::dbg {

/// Variables by path through the controller's remote access (kivo-run
/// --serve), which reads and writes a program's memory between two of its
/// cycles and globals under the unit's lock. Values are IEC literals, as
/// kivo-ga prints and reads them.
class RemoteAccess {
public:
  /// Connects and downloads the application. Throws std::runtime_error
  /// naming the address when it cannot.
  RemoteAccess(const std::string& host, std::uint16_t port);
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  /// The value's literal. Throws std::invalid_argument for a path that
  /// names nothing, std::runtime_error when the exchange failed or was
  /// refused (with why).
  std::string read(const std::string& path);
  /// Writes what the literal gives (members and elements it leaves out keep
  /// their values). Throws as read, and std::invalid_argument for a value
  /// that does not fit the variable's type, before anything is sent.
  void write(const std::string& path, const std::string& literal);

private:
  struct Closer {
    void operator()(KivoGaClientTag* client) const;
  };
  std::unique_ptr<KivoGaClientTag, Closer> client_;
};

}  // namespace kivo::dbg
