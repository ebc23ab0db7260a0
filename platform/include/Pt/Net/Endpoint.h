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

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

private:
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace Pt::Net
