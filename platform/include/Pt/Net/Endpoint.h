#pragma once

#include <Pt/Api.h>

#include <cstdint>
#include <string>
#include <utility>

namespace Pt::Net {

/// A TCP endpoint: a host (an IPv4 or IPv6 literal, with or without
/// brackets, or a name to resolve) and a port. A plain value; names are
/// resolved only when a socket uses the endpoint. An empty host means
/// every local address when listening and the loopback when connecting.
class KIVO_PT_API Endpoint {
public:
  Endpoint() = default;
  Endpoint(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  /// "host:port", with an IPv6 literal in brackets ("[::1]:80").
  std::string toString() const;

  /// The endpoint a user wrote: HOST:PORT, [IPv6]:PORT, :PORT or a bare
  /// PORT (0 to 65535), where a missing host is defaultHost. An IPv6
  /// literal needs its brackets, which the host loses ("[::1]:80" gives
  /// host "::1"). Throws std::invalid_argument with a text for the user.
  static Endpoint parse(const std::string& text, const std::string& defaultHost = "127.0.0.1");

  /// True when only this machine can reach the host: 127.0.0.0/8, ::1 and
  /// "localhost". Addresses only: a name that merely starts like one may
  /// resolve anywhere, and an empty host means every address.
  bool isLoopback() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

private:
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace Pt::Net
