// The web page's server: civetweb serves the HTTP requests and the
// WebSocket streams on its own worker threads (one per connection, which is
// also the cap on connections: ServerLimits::maxConnections); a stream
// thread of this service pushes the subscribed values. Everything the API
// answers comes from ApplicationView.
#include "HttpService.h"

#include "ApplicationView.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/Symbol.h>

#include <Pt/Net/ConnectionBudget.h>
#include <Pt/System/Condition.h>
#include <Pt/System/Mutex.h>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/random.h>

#ifndef KIVO_HTTP_PAGE_RELATIVE
#define KIVO_HTTP_PAGE_RELATIVE "../share/kivo/http"
#endif

namespace kivo::host {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Bounds of what one client may ask for; the connections, their idle time
// and the bytes held for all of them come from the service's ServerLimits.
constexpr int kConnectionQueue = 20;             // accepted, waiting for a worker
constexpr std::size_t kMaxStreams = 16;          // WebSocket streams, at most half the connections
constexpr std::size_t kMaxBody = 64 * 1024;      // request body, bytes
constexpr std::size_t kMaxHeaders = 16 * 1024;   // request line and headers
constexpr std::size_t kMaxStreamMessage = 64 * 1024;
constexpr std::uint64_t kMaxRequestsPerConnection = 10000;
constexpr int kMaxStreamMessagesPerSecond = 20;
constexpr std::size_t kMaxPathsPerRequest = 1000;
constexpr std::size_t kMaxMessagesKept = 500;
constexpr int kMaxRate = 20;                     // stream updates per second
constexpr std::chrono::milliseconds kStreamCycleWait{20};
constexpr std::size_t kMaxSessions = 16;         // live sessions; a new one ends the oldest
constexpr std::size_t kSessionBytes = 32;         // random bytes of a session id (256 bits)

bool constantTimeEqual(const std::string& a, const std::string& b) {
  // Every byte of the longer one is looked at, whatever differs first.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

/// A session id: kSessionBytes from the kernel's random source, in hex.
std::string newSessionId() {
  unsigned char bytes[kSessionBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a session id");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

std::string mimeType(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}};
  const auto it = kTypes.find(std::filesystem::path(name).extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

/// The host part of a Host or Origin value ("127.0.0.1:8080" -> "127.0.0.1").
std::string hostPart(std::string value) {
  if (!value.empty() && value.front() == '[') {
    const auto end = value.find(']');
    return end == std::string::npos ? value : value.substr(0, end + 1);
  }
  const auto colon = value.find(':');
  return colon == std::string::npos ? value : value.substr(0, colon);
}

bool isLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

/// Every value of a query parameter, in order.
std::vector<std::string> queryValues(const char* query, const char* name) {
  std::vector<std::string> values;
  if (query == nullptr) return values;
  const std::size_t length = std::strlen(query);
  std::vector<char> buffer(length + 1);
  for (std::size_t occurrence = 0;; ++occurrence) {
    const int n = mg_get_var2(query, length, name, buffer.data(), buffer.size(), occurrence);
    if (n < 0) break;
    values.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return values;
}

std::size_t querySize(const char* query, const char* name, std::size_t fallback) {
  const auto values = queryValues(query, name);
  if (values.empty()) return fallback;
  const std::string& text = values.back();
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw HttpError(400, std::string("parameter '") + name + "' must be a whole number");
  return static_cast<std::size_t>(std::stoul(text));
}

}  // namespace

/// A WebSocket stream: its subscription and what it was sent last.
struct Stream {
  mg_connection* connection;
  Pt::System::Mutex mutex;  // guards the rest and every write to the connection
  bool closed KIVO_GUARDED_BY(mutex) = false;
  std::vector<std::string> paths KIVO_GUARDED_BY(mutex);
  std::vector<const vm::Symbol*> symbols KIVO_GUARDED_BY(mutex);
  std::vector<std::optional<std::string>> sent KIVO_GUARDED_BY(mutex);
  std::vector<bool> everSent KIVO_GUARDED_BY(mutex);
  std::chrono::milliseconds interval KIVO_GUARDED_BY(mutex){1000};
  Clock::time_point due KIVO_GUARDED_BY(mutex) = Clock::now();
  std::uint64_t messageSeq KIVO_GUARDED_BY(mutex) = 0;
  std::string stateSent KIVO_GUARDED_BY(mutex);
  std::string incoming KIVO_GUARDED_BY(mutex);  // a message arriving in fragments
  std::size_t reserved KIVO_GUARDED_BY(mutex) = 0;  // of the server's budget, for incoming
  Clock::time_point window KIVO_GUARDED_BY(mutex) = Clock::now();
  int windowCount KIVO_GUARDED_BY(mutex) = 0;

  explicit Stream(mg_connection* c) : connection(c) {}

  /// One text frame; false once the connection is gone.
  bool send(const json& message) KIVO_REQUIRES(mutex) {
    if (closed) return false;
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    return mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
  }
};

/// Per TCP connection, from civetweb's init_connection to connection_close.
struct ConnectionData {
  std::uint64_t requests = 0;
  std::shared_ptr<Stream> stream;
};

/// A session issued by POST /api/session: what the stream's handshake
/// presents in its cookie instead of the token.
struct Session {
  std::string id;
  Clock::time_point expires;
};

struct Message {
  std::uint64_t seq;
  int level;
  std::string text;
  std::int64_t time;  // ms since the epoch
};

class HttpServer {
public:
  HttpServer(Controller& controller, std::string token, std::map<std::string, std::pair<std::string, std::string>> files,
             const Pt::Net::ServerLimits& limits, std::chrono::seconds sessionLifetime)
      : controller_(controller),
        view_(controller),
        token_(std::move(token)),
        sessionLifetime_(sessionLifetime),
        files_(std::move(files)),
        budget_(limits),
        maxStreams_(std::min(kMaxStreams, static_cast<std::size_t>(std::max(1, limits.maxConnections / 2)))) {}

  ~HttpServer() { stop(); }

  void start(const Pt::Net::Endpoint& endpoint) {
    std::string host = endpoint.host();
    if (host == "localhost") host = "127.0.0.1";
    if (host.find(':') != std::string::npos)
      throw std::runtime_error("--http: IPv6 addresses are not served; give an IPv4 address");
    const std::string ports = host + ":" + std::to_string(endpoint.port());
    // civetweb's settings from the limits: a worker thread per connection
    // served (the cap), the idle timeout for a request, between requests
    // and between stream frames (then a ping), the headers' buffer per
    // connection; request bodies and stream messages are held by this
    // service against the budget's ceiling.
    const Pt::Net::ServerLimits& limits = budget_.limits();
    const std::string threads = std::to_string(limits.maxConnections);
    const std::string queue = std::to_string(std::min(kConnectionQueue, limits.maxConnections));
    const std::string headers = std::to_string(kMaxHeaders);
    const std::string idle = std::to_string(limits.idleTimeout.count());
    const char* options[] = {"listening_ports", ports.c_str(),
                             "num_threads", threads.c_str(),
                             "connection_queue", queue.c_str(),
                             "max_request_size", headers.c_str(),
                             "request_timeout_ms", idle.c_str(),
                             "keep_alive_timeout_ms", idle.c_str(),
                             "enable_keep_alive", "yes",
                             "websocket_timeout_ms", idle.c_str(),
                             "enable_websocket_ping_pong", "yes",
                             "enable_directory_listing", "no",
                             // Answers go out as headers and body: without
                             // it, the body waits for the client's ACK.
                             "tcp_nodelay", "1",
                             nullptr};
    mg_callbacks callbacks{};
    // civetweb's own error lines name requests; the service prints what the
    // user needs itself and never a token. There is no access log (with a
    // log_access callback civetweb would format a line per request, and
    // calls localtime() on every worker to do so).
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    callbacks.init_connection = [](const mg_connection*, void** data) {
      *data = new ConnectionData();
      return 0;
    };
    // civetweb forgets the connection's data right after this call (before
    // connection_closed), streams included: their close handler ran.
    callbacks.connection_close = [](const mg_connection* c) {
      delete static_cast<ConnectionData*>(mg_get_user_connection_data(c));
    };
    mg_init_library(MG_FEATURES_WEBSOCKET);
    libraryUp_ = true;
    char errorText[256] = "";
    unsigned errorCode = 0;
    mg_error_data error{&errorCode, errorText, sizeof errorText};
    mg_init_data init{&callbacks, this, options};
    context_ = mg_start2(&init, &error);
    if (context_ == nullptr)
      throw std::runtime_error("--http: cannot serve on " + endpoint.toString() + ": " +
                               (errorText[0] != 0 ? errorText : "unknown error"));
    mg_server_port bound{};
    if (mg_get_server_ports(context_, 1, &bound) > 0) port_ = bound.port;
    // Cookies are not kept apart by port: named by it, the sessions of two
    // servers on one host do not take each other's place in the browser.
    // Set before the handlers, which civetweb's workers find under its lock.
    sessionCookie_ = "kivo-session-" + std::to_string(port_);
    mg_set_request_handler(context_, "/", &HttpServer::onRequest, this);
    mg_set_websocket_handler(context_, "/api/stream", &HttpServer::onStreamConnect, &HttpServer::onStreamReady,
                             &HttpServer::onStreamData, &HttpServer::onStreamClose, this);
    streamer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kivo-http-strm");
      streamLoop();
    });
  }

  void stop() {
    {
      Pt::System::MutexLock lock(streamsMutex_);
      stopping_ = true;
    }
    wake_.broadcast();
    if (streamer_.joinable()) streamer_.join();
    if (context_ != nullptr) mg_stop(context_);
    context_ = nullptr;
    if (libraryUp_) mg_exit_library();
    libraryUp_ = false;
  }

  int port() const { return port_; }

  void post(const vm::MessageEvent& event) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    {
      Pt::System::MutexLock lock(messagesMutex_);
      messages_.push_back({++lastSeq_, event.level(), event.message(), now});
      while (messages_.size() > kMaxMessagesKept) messages_.pop_front();
    }
    wake_.broadcast();
  }

private:
  // ---- HTTP ---------------------------------------------------------------

  static int onRequest(mg_connection* c, void* self) {
    static_cast<HttpServer*>(self)->handle(c);
    return 1;
  }

  /// The whole answer in one write: with TCP_NODELAY, each write is a
  /// packet the client wakes up for.
  static void send(mg_connection* c, int status, const std::vector<std::pair<const char*, std::string>>& headers,
                   const std::string& body, bool withBody = true, bool close = false) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + mg_get_response_code_text(c, status) + "\r\n";
    for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n";
    if (close) {
      text += "Connection: close\r\n";
      mg_disable_keep_alive(c);
    }
    text += "\r\n";
    if (withBody) text += body;
    mg_write(c, text.data(), text.size());
  }

  static void reply(mg_connection* c, int status, const std::string& type, const std::string& body,
                    bool close = false, const char* extraName = nullptr, const char* extraValue = nullptr) {
    std::vector<std::pair<const char*, std::string>> headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}};
    if (extraName != nullptr) headers.emplace_back(extraName, extraValue);
    send(c, status, headers, body, true, close);
  }

  static void replyJson(mg_connection* c, int status, const json& body, bool close = false) {
    reply(c, status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", close,
          status == 401 ? "WWW-Authenticate" : nullptr, status == 401 ? "Bearer" : nullptr);
  }

  static void replyError(mg_connection* c, int status, const std::string& text, bool close = false) {
    replyJson(c, status, {{"error", text}}, close);
  }

  bool tokenMatches(const char* presented) const {
    return presented != nullptr && constantTimeEqual(presented, token_);
  }

  /// Whether the request carries the token (Authorization: Bearer).
  bool authorized(const mg_connection* c) const {
    if (token_.empty()) return true;
    const char* header = mg_get_header(c, "Authorization");
    if (header == nullptr || std::strncmp(header, "Bearer ", 7) != 0) return false;
    return tokenMatches(header + 7);
  }

  /// Whether the request carries the token or the cookie of a live session.
  bool authorizedOrSession(const mg_connection* c) {
    if (authorized(c)) return true;
    const char* cookies = mg_get_header(c, "Cookie");
    if (cookies == nullptr) return false;
    char id[2 * kSessionBytes + 2];
    const int n = mg_get_cookie(cookies, sessionCookie_.c_str(), id, sizeof id);
    if (n != static_cast<int>(2 * kSessionBytes)) return false;
    const std::string presented(id, static_cast<std::size_t>(n));
    const auto now = Clock::now();
    Pt::System::MutexLock lock(sessionsMutex_);
    std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
    // Each live id is compared in full, whichever matches.
    bool found = false;
    for (const Session& s : sessions_) found |= constantTimeEqual(presented, s.id);
    return found;
  }

  /// POST /api/session: a new session for the stream's handshake, as an
  /// HttpOnly cookie the page's scripts cannot read. The oldest session
  /// ends when kMaxSessions are live.
  void issueSession(mg_connection* c) {
    if (token_.empty()) {
      replyJson(c, 200, {{"session", false}});
      return;
    }
    Session session{newSessionId(), Clock::now() + sessionLifetime_};
    {
      Pt::System::MutexLock lock(sessionsMutex_);
      const auto now = Clock::now();
      std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
      if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
      sessions_.push_back(session);
    }
    const std::string cookie = sessionCookie_ + "=" + session.id +
                               "; HttpOnly; SameSite=Strict; Path=/api; Max-Age=" +
                               std::to_string(sessionLifetime_.count());
    send(c, 200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"Set-Cookie", cookie}},
         json{{"session", true}, {"expiresS", sessionLifetime_.count()}}.dump() + "\n");
  }

  /// Whether a request may come from where it says: a page of another
  /// site must not drive this one through the user's browser (its Origin
  /// differs from the Host), and without a token only loopback names
  /// reach the server (a name that merely resolves to 127.0.0.1 is
  /// another site).
  std::string refusedOrigin(const mg_connection* c) const {
    const char* host = mg_get_header(c, "Host");
    if (host == nullptr) return "a Host header is required";
    if (token_.empty() && !isLoopbackName(hostPart(host))) return "the server answers only to its loopback address";
    const char* origin = mg_get_header(c, "Origin");
    if (origin != nullptr) {
      std::string o = origin;
      const auto scheme = o.find("://");
      if (scheme == std::string::npos || o.substr(scheme + 3) != host) return "requests from another site are refused";
    }
    return {};
  }

  void handle(mg_connection* c) {
    const mg_request_info* request = mg_get_request_info(c);
    const std::string method = request->request_method != nullptr ? request->request_method : "";
    const std::string uri = request->local_uri != nullptr ? request->local_uri : "";
    auto* data = static_cast<ConnectionData*>(mg_get_user_connection_data(c));
    if (data != nullptr && ++data->requests > kMaxRequestsPerConnection) {
      replyError(c, 429, "too many requests on one connection; open a new one", true);
      return;
    }
    try {
      if (uri.rfind("/api/", 0) != 0) {
        serveFile(c, method, uri);
        return;
      }
      if (const std::string refused = refusedOrigin(c); !refused.empty()) throw HttpError(403, refused);
      if (!authorized(c)) throw HttpError(401, "a valid token is required (Authorization: Bearer TOKEN)");
      if (uri == "/api/session") {
        if (method != "POST") throw HttpError(405, uri + " answers POST only");
        if (request->content_length > 0) readBody(c, request);
        issueSession(c);
        return;
      }
      json body;
      if (method == "POST") body = readBody(c, request);
      replyJson(c, 200, route(method, uri, request->query_string, body));
    } catch (const HttpError& e) {
      replyError(c, e.status(), e.what(), e.status() == 413 || e.status() == 411 || e.status() == 503);
    } catch (const std::exception& e) {
      replyError(c, 500, e.what());
    }
  }

  json readBody(mg_connection* c, const mg_request_info* request) {
    const char* type = mg_get_header(c, "Content-Type");
    if (request->content_length < 0) {
      if (mg_get_header(c, "Transfer-Encoding") != nullptr) throw HttpError(411, "a Content-Length is required");
      return json::object();  // no body (start, stop)
    }
    if (static_cast<std::uint64_t>(request->content_length) > kMaxBody)
      throw HttpError(413, "the request body is larger than " + std::to_string(kMaxBody) + " bytes");
    // Held against the ceiling for all connections while it is read and
    // parsed; the parsed body is smaller than its text.
    const auto size = static_cast<std::size_t>(request->content_length);
    if (!budget_.reserve(size))
      throw HttpError(503, "the server holds as many request bytes as it may; try again");
    struct Release {
      Pt::Net::ConnectionBudget& budget;
      std::size_t bytes;
      ~Release() { budget.release(bytes); }
    } release{budget_, size};
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const int n = mg_read(c, text.data() + got, text.size() - got);
      if (n <= 0) throw HttpError(400, "the request body ended early");
      got += static_cast<std::size_t>(n);
    }
    if (text.empty()) return json::object();
    // A form or text body from another site's page comes without a
    // preflight; JSON only.
    if (type == nullptr || std::strncmp(type, "application/json", 16) != 0)
      throw HttpError(415, "the request body must be application/json");
    try {
      json body = json::parse(text);
      if (!body.is_object()) throw HttpError(400, "the request body must be a JSON object");
      return body;
    } catch (const json::parse_error& e) {
      throw HttpError(400, std::string("malformed JSON: ") + e.what());
    }
  }

  static std::string stringField(const json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) throw HttpError(400, std::string("'") + name + "' must be a string");
    return it->get<std::string>();
  }

  static std::vector<std::string> pathList(const json& body) {
    const auto it = body.find("paths");
    if (it == body.end() || !it->is_array()) throw HttpError(400, "'paths' must be an array of strings");
    if (it->size() > kMaxPathsPerRequest)
      throw HttpError(413, "at most " + std::to_string(kMaxPathsPerRequest) + " paths per request");
    std::vector<std::string> paths;
    for (const auto& p : *it) {
      if (!p.is_string()) throw HttpError(400, "'paths' must be an array of strings");
      paths.push_back(p.get<std::string>());
    }
    return paths;
  }

  json route(const std::string& method, const std::string& uri, const char* query, const json& body) {
    auto expect = [&](const char* m) {
      if (method != m) throw HttpError(405, uri + " answers " + m + " only");
    };
    if (uri == "/api/info") {
      expect("GET");
      json programs = json::array();
      for (const auto& p : controller_.programs()) programs.push_back(p->name());
      return {{"name", controller_.options().name},
              {"image", std::filesystem::path(controller_.imagePath()).filename().string()},
              {"periodMs", std::chrono::duration<double, std::milli>(controller_.options().period).count()},
              {"programs", std::move(programs)},
              {"maxRate", kMaxRate}};
    }
    if (uri == "/api/tree") {
      expect("GET");
      const auto path = queryValues(query, "path");
      return view_.tree(path.empty() ? "" : path.back(), querySize(query, "offset", 0),
                        querySize(query, "limit", ApplicationView::kMaxChildren));
    }
    if (uri == "/api/search") {
      expect("GET");
      const auto q = queryValues(query, "q");
      if (q.empty() || q.back().empty()) throw HttpError(400, "parameter 'q' is required");
      return view_.search(q.back(), querySize(query, "limit", 50));
    }
    if (uri == "/api/values") {
      std::vector<std::string> paths;
      if (method == "GET") {
        paths = queryValues(query, "path");
        if (paths.size() > kMaxPathsPerRequest)
          throw HttpError(413, "at most " + std::to_string(kMaxPathsPerRequest) + " paths per request");
      } else {
        expect("POST");
        paths = pathList(body);
      }
      return view_.values(paths);
    }
    if (uri == "/api/write") {
      expect("POST");
      return view_.write(stringField(body, "path"), stringField(body, "value"));
    }
    if (uri == "/api/programs") {
      expect("GET");
      return view_.programs();
    }
    if (uri == "/api/start" || uri == "/api/stop") {
      expect("POST");
      return view_.setRunning(uri == "/api/start");
    }
    if (const std::string prefix = "/api/programs/"; uri.rfind(prefix, 0) == 0) {
      // /api/programs/NAME/start or /stop: one program's cycles.
      const auto slash = uri.rfind('/');
      const std::string action = uri.substr(slash + 1);
      if (slash < prefix.size() + 1 || (action != "start" && action != "stop"))
        throw HttpError(404, "no such API route: " + uri + " (/api/programs/NAME/start or /stop)");
      expect("POST");
      return view_.setProgramRunning(uri.substr(prefix.size(), slash - prefix.size()), action == "start");
    }
    if (uri == "/api/tasks") {
      expect("GET");
      return view_.tasks();
    }
    if (uri == "/api/messages") {
      expect("GET");
      return {{"messages", messagesAfter(querySize(query, "after", 0))}};
    }
    throw HttpError(404, "no such API route: " + uri);
  }

  json messagesAfter(std::uint64_t seq) {
    json list = json::array();
    Pt::System::MutexLock lock(messagesMutex_);
    for (const auto& m : messages_)
      if (m.seq > seq) list.push_back({{"seq", m.seq}, {"level", m.level}, {"text", m.text}, {"time", m.time}});
    return list;
  }

  std::uint64_t lastSeq() {
    Pt::System::MutexLock lock(messagesMutex_);
    return lastSeq_;
  }

  void serveFile(mg_connection* c, const std::string& method, const std::string& uri) {
    if (method != "GET" && method != "HEAD") {
      replyError(c, 405, "the page's files answer GET only");
      return;
    }
    const auto it = files_.find(uri == "/" ? "/index.html" : uri);
    if (it == files_.end()) {
      reply(c, 404, "text/plain; charset=utf-8", "not found\n");
      return;
    }
    send(c, 200,
         {{"Content-Type", it->second.first},
          {"Cache-Control", "no-cache"},
          {"Content-Security-Policy",
           "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}},
         it->second.second, method == "GET");
  }

  // ---- WebSocket streams --------------------------------------------------

  static int onStreamConnect(const mg_connection* c, void* self) {
    return static_cast<HttpServer*>(self)->acceptStream(c) ? 0 : 1;
  }

  /// Runs before civetweb answers the handshake and reads any frame: a
  /// refused stream gets an HTTP error and the connection closes, so no
  /// frame of a peer without the token or a session is ever read.
  bool acceptStream(const mg_connection* constConnection) {
    // civetweb hands the connection as const; the answer is written on it
    // before the handshake would be.
    auto* c = const_cast<mg_connection*>(constConnection);
    if (const std::string refused = refusedOrigin(c); !refused.empty()) {
      replyError(c, 403, refused, true);
      return false;
    }
    if (!authorizedOrSession(c)) {
      replyError(c, 401, "a valid session (POST /api/session) or token is required", true);
      return false;
    }
    {
      Pt::System::MutexLock lock(streamsMutex_);
      if (!stopping_ && streams_.size() < maxStreams_) return true;
    }
    replyError(c, 503, "as many streams are open as the server serves; try again", true);
    return false;
  }

  static void onStreamReady(mg_connection* c, void* self) { static_cast<HttpServer*>(self)->openStream(c); }

  void openStream(mg_connection* c) {
    auto stream = std::make_shared<Stream>(c);
    auto* data = static_cast<ConnectionData*>(mg_get_user_connection_data(c));
    if (data != nullptr) data->stream = stream;
    // Authorized in the handshake (acceptStream).
    {
      Pt::System::MutexLock lock(stream->mutex);
      stream->messageSeq = lastSeq();
      stream->send({{"type", "ready"}});
    }
    Pt::System::MutexLock lock(streamsMutex_);
    streams_.push_back(stream);
  }

  static int onStreamData(mg_connection* c, int bits, char* data, std::size_t length, void* self) {
    auto* connection = static_cast<ConnectionData*>(mg_get_user_connection_data(c));
    if (connection == nullptr || !connection->stream) return 0;
    return static_cast<HttpServer*>(self)->streamData(*connection->stream, bits, data, length) ? 1 : 0;
  }

  bool streamData(Stream& stream, int bits, const char* data, std::size_t length) {
    const int opcode = bits & 0x0f;
    const bool final = (bits & 0x80) != 0;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return false;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return true;
    Pt::System::MutexLock lock(stream.mutex);
    if (opcode == MG_WEBSOCKET_OPCODE_BINARY) {
      stream.send({{"type", "error"}, {"error", "binary messages are not understood"}});
      return false;
    }
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) clearIncoming(stream);
    if (stream.incoming.size() + length > kMaxStreamMessage) {
      stream.send({{"type", "error"}, {"error", "message too large"}});
      return false;
    }
    if (!budget_.reserve(length)) {
      stream.send({{"type", "error"}, {"error", "the server holds as many message bytes as it may"}});
      return false;
    }
    stream.reserved += length;
    stream.incoming.append(data, length);
    if (!final) return true;
    const auto now = Clock::now();
    if (now - stream.window >= std::chrono::seconds(1)) {
      stream.window = now;
      stream.windowCount = 0;
    }
    if (++stream.windowCount > kMaxStreamMessagesPerSecond) {
      stream.send({{"type", "error"}, {"error", "too many messages"}});
      return false;
    }
    json message;
    try {
      message = json::parse(stream.incoming);
    } catch (const json::parse_error&) {
      stream.send({{"type", "error"}, {"error", "malformed JSON"}});
      return true;
    }
    clearIncoming(stream);
    if (!message.is_object()) {
      stream.send({{"type", "error"}, {"error", "a message is a JSON object"}});
      return true;
    }
    if (message.contains("subscribe")) return subscribe(stream, message);
    stream.send({{"type", "error"}, {"error", "unknown message"}});
    return true;
  }

  void clearIncoming(Stream& stream) KIVO_REQUIRES(stream.mutex) {
    stream.incoming.clear();
    stream.incoming.shrink_to_fit();
    budget_.release(stream.reserved);
    stream.reserved = 0;
  }

  bool subscribe(Stream& stream, const json& message) KIVO_REQUIRES(stream.mutex) {
    const json& list = message["subscribe"];
    int rate = 10;
    if (const auto it = message.find("rate"); it != message.end()) {
      if (!it->is_number_integer() || it->get<int>() < 1 || it->get<int>() > kMaxRate) {
        stream.send({{"type", "error"}, {"error", "'rate' is a whole number from 1 to " + std::to_string(kMaxRate)}});
        return true;
      }
      rate = it->get<int>();
    }
    if (!list.is_array() || list.size() > kMaxPathsPerRequest) {
      stream.send({{"type", "error"},
                   {"error", "'subscribe' is an array of at most " + std::to_string(kMaxPathsPerRequest) + " paths"}});
      return true;
    }
    std::vector<std::string> paths;
    std::vector<const vm::Symbol*> symbols;
    json unknown = json::array();
    for (const auto& p : list) {
      if (!p.is_string()) continue;
      const std::string& path = p.get_ref<const std::string&>();
      const vm::Symbol* symbol = view_.resolve(path);
      if (symbol == nullptr) {
        unknown.push_back(path);
        continue;
      }
      paths.push_back(path);
      symbols.push_back(symbol);
    }
    stream.interval = std::chrono::milliseconds(1000 / rate);
    stream.sent.assign(paths.size(), std::nullopt);
    stream.everSent.assign(paths.size(), false);
    stream.due = Clock::now();
    stream.stateSent.clear();
    stream.send({{"type", "subscribed"}, {"paths", paths}, {"unknown", std::move(unknown)}, {"rate", rate}});
    stream.paths = std::move(paths);
    stream.symbols = std::move(symbols);
    wake_.broadcast();
    return true;
  }

  static void onStreamClose(const mg_connection* c, void* self) {
    auto* connection = static_cast<ConnectionData*>(mg_get_user_connection_data(c));
    if (connection == nullptr || !connection->stream) {
      // Refused or failed before it was ready.
      return;
    }
    static_cast<HttpServer*>(self)->closeStream(connection->stream);
  }

  void closeStream(const std::shared_ptr<Stream>& stream) {
    {
      Stream& closing = *stream;
      Pt::System::MutexLock lock(closing.mutex);
      closing.closed = true;
      clearIncoming(closing);
    }
    Pt::System::MutexLock lock(streamsMutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
  }

  /// Every due stream gets what changed since its last update: the values
  /// of one shared read (one cycle lock per program), the pause state and
  /// the messages posted since.
  void streamLoop() {
    for (;;) {
      std::vector<std::shared_ptr<Stream>> streams;
      {
        Pt::System::MutexLock lock(streamsMutex_);
        if (stopping_) return;
        streams = streams_;
      }
      const auto now = Clock::now();
      auto next = now + std::chrono::milliseconds(1000 / kMaxRate);
      std::vector<std::shared_ptr<Stream>> due;
      std::vector<const vm::Symbol*> symbols;
      std::unordered_map<const vm::Symbol*, std::size_t> index;
      for (const auto& stream : streams) {
        Pt::System::MutexLock lock(stream->mutex);
        if (stream->closed) continue;
        if (stream->due > now) {
          next = std::min(next, stream->due);
          continue;
        }
        stream->due = now + stream->interval;
        next = std::min(next, stream->due);
        due.push_back(stream);
        for (const vm::Symbol* s : stream->symbols)
          if (index.emplace(s, symbols.size()).second) symbols.push_back(s);
      }
      if (!due.empty()) {
        const ApplicationView::Reading reading = view_.read(symbols, kStreamCycleWait);
        json busy = json::array();
        for (std::size_t p = 0; p < reading.busy.size(); ++p)
          if (reading.busy[p]) busy.push_back(view_.programName(p));
        const bool paused = controller_.tasksPaused();
        const std::string state = json{{"paused", paused}, {"busy", busy}}.dump();
        const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        for (const auto& stream : due) {
          Pt::System::MutexLock lock(stream->mutex);
          json values = json::object();
          for (std::size_t i = 0; i < stream->symbols.size(); ++i) {
            const auto it = index.find(stream->symbols[i]);
            if (it == index.end()) continue;
            const auto& value = reading.values[it->second];
            // A busy program's variables keep their last value.
            if (!value && reading.busy[static_cast<std::size_t>(std::max(0, view_.programOf(*stream->symbols[i])))])
              continue;
            if (stream->everSent[i] && stream->sent[i] == value) continue;
            stream->sent[i] = value;
            stream->everSent[i] = true;
            values[stream->paths[i]] = value ? json(*value) : json();
          }
          json messages = messagesAfter(stream->messageSeq);
          if (!messages.empty()) stream->messageSeq = messages.back()["seq"].get<std::uint64_t>();
          const bool stateChanged = state != stream->stateSent;
          if (values.empty() && messages.empty() && !stateChanged) continue;
          json update = {{"type", "update"}, {"t", time}};
          if (!values.empty()) update["values"] = std::move(values);
          if (!messages.empty()) update["messages"] = std::move(messages);
          if (stateChanged) {
            update["paused"] = paused;
            update["busy"] = busy;
            stream->stateSent = state;
          }
          stream->send(update);
        }
      }
      Pt::System::MutexLock lock(streamsMutex_);
      if (stopping_) return;
      // Rounded up: a wait cut to 0 ms would spin until the next update.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      if (wait > 0) wake_.wait(lock, wait);
    }
  }

  Controller& controller_;
  ApplicationView view_;
  const std::string token_;
  const std::chrono::seconds sessionLifetime_;
  const std::map<std::string, std::pair<std::string, std::string>> files_;  // uri -> (type, bytes)
  Pt::Net::ConnectionBudget budget_;
  const std::size_t maxStreams_;
  mg_context* context_ = nullptr;
  bool libraryUp_ = false;
  int port_ = 0;
  std::string sessionCookie_;  // set before the first request

  Pt::System::Mutex streamsMutex_;
  Pt::System::Condition wake_;
  std::vector<std::shared_ptr<Stream>> streams_ KIVO_GUARDED_BY(streamsMutex_);
  bool stopping_ KIVO_GUARDED_BY(streamsMutex_) = false;
  std::thread streamer_;

  Pt::System::Mutex sessionsMutex_;
  std::vector<Session> sessions_ KIVO_GUARDED_BY(sessionsMutex_);  // oldest first

  Pt::System::Mutex messagesMutex_;
  std::deque<Message> messages_ KIVO_GUARDED_BY(messagesMutex_);
  std::uint64_t lastSeq_ KIVO_GUARDED_BY(messagesMutex_) = 0;
};

namespace {

/// The page's files by the address they are served at.
std::map<std::string, std::pair<std::string, std::string>> loadPage(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(dir) / "index.html", ec))
    throw std::runtime_error("--http: the page's files are missing (no index.html in " + dir + ")");
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) throw std::runtime_error("--http: cannot read " + entry.path().string());
    files["/" + fs::relative(entry.path(), dir).generic_string()] = {mimeType(entry.path().string()), bytes.str()};
  }
  return files;
}

}  // namespace

HttpService::HttpService(Pt::Net::Endpoint endpoint, std::string token, std::string pageDir,
                         Pt::Net::ServerLimits limits, std::chrono::seconds sessionLifetime)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      pageDir_(std::move(pageDir)),
      limits_(limits),
      sessionLifetime_(sessionLifetime) {
  if (sessionLifetime_ < std::chrono::seconds(1) || sessionLifetime_ > kLongestSession)
    throw std::invalid_argument("a session of the web page lasts from 1 to " +
                                std::to_string(kLongestSession.count()) + " seconds");
  if (limits_.maxConnections < 2 || limits_.maxConnections > kMostClients)
    throw std::invalid_argument("the web page serves from 2 to " + std::to_string(kMostClients) +
                                " connections at once, not " + std::to_string(limits_.maxConnections));
  if (limits_.idleTimeout <= std::chrono::milliseconds(0))
    throw std::invalid_argument("the web page needs an idle timeout");
  if (limits_.maxBufferedBytes == 0) throw std::invalid_argument("the web page needs room for its requests");
}

Pt::Net::ServerLimits HttpService::defaultLimits() {
  Pt::Net::ServerLimits limits;
  limits.maxConnections = 32;
  limits.idleTimeout = std::chrono::seconds(10);
  limits.maxBufferedBytes = 32 * kMaxBody + kMaxStreams * kMaxStreamMessage;
  return limits;
}

HttpService::~HttpService() = default;

std::string HttpService::pageDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&HttpService::pageDirectory), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("--http: cannot tell where the kivo-host library lies");
  std::error_code ec;
  std::filesystem::path library = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) library = info.dli_fname;
  return (library.parent_path() / KIVO_HTTP_PAGE_RELATIVE).lexically_normal().string();
}

void HttpService::start(Controller& controller) {
  if (!endpoint_.isLoopback() && token_.empty())
    throw std::runtime_error("--http " + endpoint_.toString() +
                             " can be reached from other machines: give --http-token or --http-token-file");
  auto files = loadPage(pageDir_.empty() ? pageDirectory() : pageDir_);
  server_ = std::make_unique<HttpServer>(controller, token_, std::move(files), limits_, sessionLifetime_);
  server_->start(endpoint_);
  std::string host = endpoint_.host() == "localhost" ? "127.0.0.1" : endpoint_.host();
  controller.err() << controller.options().name << ": web page on http://" << host << ":" << server_->port() << "/"
                   << (token_.empty() ? "" : " (token required)") << std::endl;
}

void HttpService::stop(Controller&) { server_.reset(); }

void HttpService::message(Controller&, const vm::MessageEvent& event) {
  if (server_) server_->post(event);
}

int HttpService::port() const { return server_ ? server_->port() : 0; }

namespace {

int parseMaxClients(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 2 || value > HttpService::kMostClients)
    throw std::invalid_argument("--http-max-clients takes a number from 2 to " +
                                std::to_string(HttpService::kMostClients) + ", not '" + text + "'");
  return value;
}

std::chrono::seconds parseSessionLifetime(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > HttpService::kLongestSession.count())
    throw std::invalid_argument("--http-session-lifetime takes seconds from 1 to " +
                                std::to_string(HttpService::kLongestSession.count()) + ", not '" + text + "'");
  return std::chrono::seconds(value);
}

}  // namespace

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot read the token file " + path);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) throw std::invalid_argument("the token file " + path + " holds no token");
  return line.substr(first, last - first + 1);
}

ServiceType httpServiceType() {
  ServiceType type;
  type.name = "http";
  type.options = {
      {"http", "HOST:PORT",
       "serve the web page and its API on HOST:PORT (default host 127.0.0.1; other addresses need a token)", false,
       "", [](const std::string& text) { Pt::Net::Endpoint::parse(text); }},
      {"http-token", "TOKEN", "the token every API call and stream of --http must present (visible to ps: "
                              "prefer --http-token-file)", false, "", [](const std::string& text) {
         if (text.empty()) throw std::invalid_argument("the token is empty");
       }},
      {"http-token-file", "FILE", "read the --http token from the first line of FILE", false, "",
       [](const std::string& text) { readTokenFile(text); }},
      {"http-max-clients", "N", "connections --http serves at once (a thread each); more wait for a free one",
       false, std::to_string(HttpService::defaultLimits().maxConnections),
       [](const std::string& text) { parseMaxClients(text); }},
      {"http-session-lifetime", "SECONDS",
       "how long a session of the page (POST /api/session, for its stream) lasts", false,
       std::to_string(HttpService::kDefaultSession.count()),
       [](const std::string& text) { parseSessionLifetime(text); }},
  };
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("http")) {
      if (settings.has("http-token") || settings.has("http-token-file"))
        throw std::invalid_argument("--http-token and --http-token-file need --http");
      return nullptr;
    }
    if (settings.has("http-token") && settings.has("http-token-file"))
      throw std::invalid_argument("give --http-token or --http-token-file, not both");
    std::string token = settings.has("http-token") ? settings.value("http-token")
                        : settings.has("http-token-file") ? readTokenFile(settings.value("http-token-file"))
                                                          : std::string();
    Pt::Net::Endpoint endpoint = Pt::Net::Endpoint::parse(settings.value("http"));
    if (!endpoint.isLoopback() && token.empty())
      throw std::invalid_argument("--http " + endpoint.toString() +
                                  " can be reached from other machines: give --http-token or --http-token-file");
    Pt::Net::ServerLimits limits = HttpService::defaultLimits();
    if (settings.has("http-max-clients")) limits.maxConnections = parseMaxClients(settings.value("http-max-clients"));
    const std::chrono::seconds lifetime = settings.has("http-session-lifetime")
                                              ? parseSessionLifetime(settings.value("http-session-lifetime"))
                                              : HttpService::kDefaultSession;
    return std::make_unique<HttpService>(std::move(endpoint), std::move(token), std::string(), limits, lifetime);
  };
  return type;
}

}  // namespace kivo::host
