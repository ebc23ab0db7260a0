#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <Pt/Net/Endpoint.h>
#include <Pt/Net/ServerLimits.h>

#include <chrono>
#include <memory>
#include <string>

namespace kivo::host {

class HttpServer;

/// Serves the web page of the running application and its JSON and
/// WebSocket API (--http; see README.md beside this file). The server
/// starts with the host's services and stops after the tasks, before the
/// programs go. On an address other machines can reach it needs a token,
/// which every API call and stream must then present.
class KIVO_HOST_API HttpService final : public Service {
public:
  /// pageDir holds the page's files; empty: the folder installed with the
  /// library (see pageDirectory()). limits: the connections served at
  /// once (streams included; more wait, unread, in the listener's
  /// backlog), the idle timeout, and the ceiling on the bytes of request
  /// bodies, stream messages and unsent stream updates held for all
  /// connections (README.md beside this file). Throws
  /// std::invalid_argument for limits it cannot keep (no idle timeout,
  /// fewer than 2 or more than kMostClients connections). sessionLifetime: how long a session issued by POST
  /// /api/session lets a stream open (from 1 s to kLongestSession).
  HttpService(Pt::Net::Endpoint endpoint, std::string token, std::string pageDir = {},
              Pt::Net::ServerLimits limits = defaultLimits(),
              std::chrono::seconds sessionLifetime = kDefaultSession);
  ~HttpService() override;

  /// Starts listening and prints the page's address. Throws when it
  /// cannot listen, when the page's files are missing, or when the address
  /// is not a loopback one and there is no token.
  void start(Controller& controller) override;
  void stop(Controller& controller) override;
  void message(Controller& controller, const vm::MessageEvent& event) override;
  /// Follows a change of the running application: requests that touch
  /// it wait for the switch (503 after kChangeWait), then the view, the
  /// streams' subscriptions and the statistics are made from the new one.
  std::string changeRefusal(Controller& controller) const override;
  void applicationChanging(Controller& controller) override;
  void applicationChanged(Controller& controller) override;

  /// The most connections --http-max-clients allows.
  static constexpr int kMostClients = 256;
  /// A session's lifetime unless --http-session-lifetime says otherwise,
  /// and the longest it may be.
  static constexpr std::chrono::seconds kDefaultSession{8 * 3600};
  static constexpr std::chrono::seconds kLongestSession{7 * 24 * 3600};
  /// 32 connections, idle ones closed after 10 s, and room for the largest
  /// request body on each and, on the 16 streams, the largest message and
  /// the longest backlog of updates.
  static Pt::Net::ServerLimits defaultLimits();

  /// The bound port, once started.
  int port() const;

  /// The folder of the page's files installed with (or built beside) the
  /// kivo-host library: its folder, then the data folder relative to it.
  static std::string pageDirectory();

private:
  Pt::Net::Endpoint endpoint_;
  std::string token_;
  std::string pageDir_;
  Pt::Net::ServerLimits limits_;
  std::chrono::seconds sessionLifetime_;
  std::unique_ptr<HttpServer> server_;
};

/// The token in a token file: its first line without surrounding blanks.
/// Throws std::invalid_argument when the file cannot be read or the token
/// is empty.
KIVO_HOST_API std::string readTokenFile(const std::string& path);

/// --http HOST:PORT, --http-token TOKEN, --http-token-file FILE,
/// --http-max-clients N, --http-session-lifetime SECONDS.
KIVO_HOST_API ServiceType httpServiceType();

}  // namespace kivo::host
