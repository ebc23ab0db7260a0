// The web page's server, on Boost.Beast over Boost.Asio. A few I/O threads,
// each with an I/O context of its own, serve the connections dealt to them in
// turn: they read and write them with the service's timeouts and size
// limits and answer the API where the request was read (a read may wait a
// bounded time for a program's cycle, holding that thread's connections
// only). The first one also accepts, stopping at the cap and waiting out a
// failing accept with the platform's back-off. A stream thread of this
// service pushes the subscribed values. Everything the API answers comes
// from ApplicationView.
#include "HttpService.h"

#include "ApplicationView.h"

#include <kivo/host/Controller.h>

#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/Symbol.h>

#include <Pt/Net/AcceptBackoff.h>
#include <Pt/Net/ConnectionBudget.h>
#include <Pt/System/Condition.h>
#include <Pt/System/LogLimiter.h>
#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef KIVO_HTTP_PAGE_RELATIVE
#define KIVO_HTTP_PAGE_RELATIVE "../share/kivo/http"
#endif

namespace kivo::host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Bounds of what one client may ask for; the connections, their idle time
// and the bytes held for all of them come from the service's ServerLimits.
constexpr int kListenBacklog = 20;               // connections waiting while all slots are taken
constexpr std::size_t kMaxStreams = 16;          // WebSocket streams, at most half the connections
constexpr std::size_t kMaxBody = 64 * 1024;      // request body, bytes
constexpr std::size_t kMaxHeaders = 16 * 1024;   // request line and headers
constexpr std::size_t kReadBuffer = 2 * kMaxHeaders;  // a connection's read buffer
constexpr std::size_t kMaxStreamMessage = 64 * 1024;  // a message to the server, whatever its frames declare
constexpr std::size_t kStreamReadChunk = 4096;   // stream bytes read (and reserved) at a time
// Bytes a client sends behind its handshake before the answer: the
// WebSocket layer's read buffer (1536 bytes) holds them with the handshake.
constexpr std::size_t kMaxEarlyStreamBytes = 1024;
constexpr std::size_t kMaxStreamBacklog = 256 * 1024;  // updates a stream's reader has not taken yet
constexpr std::size_t kSendBuffer = 128 * 1024;  // a connection's kernel send buffer (the kernel doubles it)
constexpr std::uint64_t kMaxRequestsPerConnection = 10000;
constexpr int kMaxStreamMessagesPerSecond = 20;
constexpr std::size_t kMaxPathsPerRequest = 1000;
constexpr std::size_t kMaxMessagesKept = 500;
constexpr int kMaxRate = 20;                     // stream updates per second
constexpr std::chrono::milliseconds kStreamCycleWait{20};
constexpr std::size_t kMaxSessions = 16;         // live sessions; a new one ends the oldest
constexpr std::size_t kSessionBytes = 32;         // random bytes of a session id (256 bits)
constexpr std::size_t kIoThreads = 4;            // threads serving the connections
// An application change: how long a request waits for the switch to end
// (then 503), and how long the switch waits for the requests on the running
// application to end (then the change is refused).
constexpr std::chrono::milliseconds kChangeWait{2000};
constexpr std::chrono::milliseconds kRequestsEnd{5000};
// How long POST /api/online-change waits for the controller's outcome:
// loading the new application beside the running one, the switch and the
// services' hooks (kRequestsEnd among them).
constexpr std::chrono::seconds kChangeAnswerWait{60};
constexpr int kAcceptsInARow = 16;               // then the other connections get their turn
// After an answer that ends the connection, what the peer still sends is
// read and dropped (so that the answer is not lost to a reset), this much
// and this long at most.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLinger{2};

constexpr int kFailure = 200;

const Pt::System::Logger& logger() { return Pt::System::Logger::get("kivo.host.http.HttpService"); }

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

/// Text with %XX escapes (and, in a query, '+' for a blank) decoded; null
/// when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsBlank) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = digit(text[i + 1]);
      const int low = digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(plusIsBlank && c == '+' ? ' ' : c);
    }
  }
  return out;
}

/// Every value of a query parameter, in order.
std::vector<std::string> queryValues(const std::string& query, const char* name) {
  std::vector<std::string> values;
  const std::string_view wanted = name;
  std::size_t start = 0;
  while (!query.empty() && start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + start, end - start);
    const auto equals = pair.find('=');
    const auto key = percentDecoded(pair.substr(0, equals), true);
    if (!key) throw HttpError(400, "the query holds a malformed %-escape");
    if (*key == wanted) {
      const auto value = percentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
      if (!value) throw HttpError(400, "the query holds a malformed %-escape");
      values.push_back(*value);
    }
    start = end + 1;
  }
  return values;
}

std::size_t querySize(const std::string& query, const char* name, std::size_t fallback) {
  const auto values = queryValues(query, name);
  if (values.empty()) return fallback;
  const std::string& text = values.back();
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw HttpError(400, std::string("parameter '") + name + "' must be a whole number");
  return static_cast<std::size_t>(std::stoul(text));
}

/// The value of the cookie named name in a Cookie header ("a=1; b=2").
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string headerValue(const Request& request, std::string_view name) {
  const auto it = request.find(beast::string_view(name.data(), name.size()));
  return it == request.end() ? std::string() : std::string(it->value());
}

bool hasHeader(const Request& request, std::string_view name) {
  return request.find(beast::string_view(name.data(), name.size())) != request.end();
}

/// An answer with the headers every answer has; for HEAD, its length
/// without the body.
Response makeResponse(int status, const std::vector<std::pair<const char*, std::string>>& headers, std::string body,
                      bool withBody = true) {
  Response response{static_cast<http::status>(status), 11};
  for (const auto& [name, value] : headers) response.set(name, value);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.content_length(body.size());
  if (withBody) response.body() = std::move(body);
  return response;
}

Response jsonResponse(int status, const json& body) {
  std::vector<std::pair<const char*, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"Cache-Control", "no-store"}};
  if (status == 401) headers.emplace_back("WWW-Authenticate", "Bearer");
  return makeResponse(status, headers, body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

Response errorResponse(int status, const std::string& text) { return jsonResponse(status, {{"error", text}}); }

/// An answer, and whether the connection ends after it.
struct Answer {
  Response response;
  bool close = false;
};

json transferEntries(const TransferReport& report) {
  json entries = json::array();
  for (const TransferEntry& entry : report.entries) {
    json item = {{"action", transferActionName(entry.action)}, {"path", entry.path}};
    if (!entry.oldType.empty()) item["oldType"] = entry.oldType;
    if (!entry.newType.empty()) item["newType"] = entry.newType;
    if (!entry.note.empty()) item["note"] = entry.note;
    entries.push_back(std::move(item));
  }
  return entries;
}

/// The answer to POST /api/online-change: what the change did or would do
/// with each variable, or why it was not taken.
Answer changeAnswer(const OnlineChangeOutcome& outcome, bool dryRun, bool strict) {
  if (!outcome.error.empty()) {
    json body = {{"taken", false}, {"error", outcome.error}};
    return {jsonResponse(409, body), false};
  }
  json counts = json::object();
  for (const auto action : {TransferAction::Kept, TransferAction::Converted, TransferAction::Added,
                            TransferAction::Reset, TransferAction::Dropped})
    counts[transferActionName(action)] = outcome.report.count(action);
  json body = {{"taken", outcome.taken}, {"dryRun", dryRun}, {"counts", std::move(counts)},
               {"entries", transferEntries(outcome.report)}};
  if (dryRun)
    body["strictRefuses"] = !outcome.report.strictViolations().empty();
  else
    body["pauseMicros"] = std::chrono::duration_cast<std::chrono::microseconds>(outcome.pause).count();
  body["policy"] = strict ? "strict" : "lenient";
  return {jsonResponse(200, body), false};
}

/// Hands the outcome of an online change from the controller's main loop
/// to the connection that asked for it, as long as the server's I/O
/// contexts are there to take it.
struct ChangeRelay {
  Pt::System::Mutex mutex;
  bool open KIVO_GUARDED_BY(mutex) = true;
  std::atomic<bool> pending{false};  // one change asked for at a time
};

}  // namespace

class HttpServer;

/// A connection slot of the server's budget, given back when the connection
/// ends, on whichever thread lets it go last.
class Slot {
public:
  explicit Slot(HttpServer* server) : server_(server) {}
  Slot(Slot&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot();

private:
  HttpServer* server_;
};

/// A WebSocket stream: its subscription, what it was sent last, and the
/// messages waiting to be written. The subscription is read by the stream
/// thread, the socket only used on the stream's I/O thread.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
  StreamSession(HttpServer& server, beast::tcp_stream stream, Slot slot);
  ~StreamSession();

  /// Answers the handshake (rebuilt from the checked request, followed by
  /// what the peer sent after it), then reads messages.
  void start(std::string handshake);

  /// Queues one text message; false once the stream is closed or closing.
  /// A reader that leaves more than kMaxStreamBacklog unread, or a message
  /// that does not fit the server's ceiling, ends the stream.
  /// With kick, a write to start is left to the caller (kick set; see
  /// startWriting()), so that the stream thread wakes each I/O thread once
  /// for all its streams.
  bool send(const json& message, bool* kick = nullptr) KIVO_REQUIRES(mutex);

  /// On its I/O thread: writes what send() queued with a kick.
  void startWriting() { writeNext(); }
  const beast::tcp_stream::executor_type& executor() const { return executor_; }

  Pt::System::Mutex mutex;  // guards the rest and the queue of messages
  bool closed KIVO_GUARDED_BY(mutex) = false;
  std::vector<std::string> paths KIVO_GUARDED_BY(mutex);
  std::vector<const vm::Symbol*> symbols KIVO_GUARDED_BY(mutex);
  std::vector<std::optional<std::string>> sent KIVO_GUARDED_BY(mutex);
  std::vector<bool> everSent KIVO_GUARDED_BY(mutex);
  std::chrono::milliseconds interval KIVO_GUARDED_BY(mutex){1000};
  Clock::time_point due KIVO_GUARDED_BY(mutex) = Clock::now();
  std::uint64_t messageSeq KIVO_GUARDED_BY(mutex) = 0;
  std::string stateSent KIVO_GUARDED_BY(mutex);

  /// Drops the messages not written yet and gives their bytes back.
  void dropQueue() KIVO_REQUIRES(mutex);

private:
  void onAccepted(beast::error_code ec);
  void read();
  void onRead(beast::error_code ec, std::size_t bytes);
  /// A whole message from the peer; false when the stream is to close.
  bool handleMessage(bool isText, const std::string& text);
  /// Sends the queued messages, then the close frame asked for, if any.
  void closeAfterQueue(websocket::close_code code) KIVO_REQUIRES(mutex);
  void writeNext();
  void onWritten(beast::error_code ec);
  /// Closes the socket at once; the pending operations end with an error.
  void abort();
  void ended();

  HttpServer& server_;
  websocket::stream<beast::tcp_stream> ws_;
  const beast::tcp_stream::executor_type executor_;  // its I/O thread's
  std::string handshake_;
  // Its I/O thread only: the message arriving and its bytes held against the
  // ceiling, the message being written, the messages of this second.
  beast::flat_buffer buffer_{kMaxStreamMessage + kStreamReadChunk};
  std::size_t reservedIn_ = 0;
  std::string current_;
  Clock::time_point window_ = Clock::now();
  int windowCount_ = 0;
  bool ended_ = false;
  std::deque<std::string> queue_ KIVO_GUARDED_BY(mutex);
  std::size_t queuedBytes_ KIVO_GUARDED_BY(mutex) = 0;  // queue_ and current_
  bool writing_ KIVO_GUARDED_BY(mutex) = false;
  std::optional<websocket::close_code> closeCode_ KIVO_GUARDED_BY(mutex);
  bool closeSent_ KIVO_GUARDED_BY(mutex) = false;
  Slot slot_;
};

/// An HTTP connection: requests read one at a time (the headers, then a
/// body the budget has room for), each answered before the next is read.
/// Its I/O thread only.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(HttpServer& server, tcp::socket socket, Slot slot);
  void start() { readHeader(); }
  const beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }
  /// The answer to the online change this connection waits for (see
  /// awaitChange()); on its I/O thread.
  void changeAnswered(Answer answer);

private:
  void readHeader();
  void onHeader(beast::error_code ec);
  void onBody(beast::error_code ec);
  void dispatch();
  void upgrade();
  /// Waits for the answer of an online change asked of the controller,
  /// kChangeAnswerWait at most; the connection reads nothing meanwhile.
  void awaitChange();
  void onChangeWait(beast::error_code ec);
  void reply(Answer answer);
  void onWritten(beast::error_code ec, bool close);
  /// After an answer that ends the connection: no more to send, and what
  /// the peer still sends is dropped until it closes (at most kLinger).
  void linger();
  void onLinger(beast::error_code ec, std::size_t bytes);
  void releaseBody();

  HttpServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kReadBuffer};
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::string path_;
  std::string query_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  std::uint64_t requests_ = 0;
  std::size_t reserved_ = 0;  // of the server's budget, for the body
  std::size_t lingered_ = 0;
  std::array<char, 4096> drain_{};
  std::optional<Slot> slot_;  // handed to the stream on an upgrade
  std::optional<asio::steady_timer> changeTimer_;
  std::optional<Answer> changeAnswer_;
  bool awaitingChange_ = false;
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
        maxStreams_(std::min(kMaxStreams, static_cast<std::size_t>(std::max(1, limits.maxConnections / 2)))),
        limiter_(logger()) {}

  ~HttpServer() { stop(); }

  void start(const Pt::Net::Endpoint& endpoint) {
    std::string host = endpoint.host();
    if (host == "localhost") host = "127.0.0.1";
    if (host.find(':') != std::string::npos)
      throw std::runtime_error("--http: IPv6 addresses are not served; give an IPv4 address");
    beast::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, ec);
    if (ec) throw std::runtime_error("--http: cannot serve on " + endpoint.toString() + ": not an IPv4 address");
    for (std::size_t i = 0; i < kIoThreads; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ios_.back()->get_executor());
    }
    acceptor_.emplace(*ios_.front());
    retryTimer_.emplace(*ios_.front());
    const tcp::endpoint where(address, static_cast<unsigned short>(endpoint.port()));
    auto fail = [&](const beast::error_code& error) {
      throw std::runtime_error("--http: cannot serve on " + endpoint.toString() + ": " + error.message());
    };
    acceptor_->open(where.protocol(), ec);
    if (ec) fail(ec);
    ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_->bind(where, ec);
    if (ec) fail(ec);
    // Connections beyond the cap wait here, not read, until a slot is free.
    acceptor_->listen(kListenBacklog, ec);
    if (ec) fail(ec);
    acceptor_->non_blocking(true, ec);
    if (ec) fail(ec);
    port_ = acceptor_->local_endpoint(ec).port();
    // Cookies are not kept apart by port: named by it, the sessions of two
    // servers on one host do not take each other's place in the browser.
    sessionCookie_ = "kivo-session-" + std::to_string(port_);
    started_ = true;
    acceptNext();
    for (const auto& io : ios_)
      ioThreads_.emplace_back([this, context = io.get()] {
        pthread_setname_np(pthread_self(), "kivo-http-io");
        run(*context);
      });
    streamer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kivo-http-strm");
      streamLoop();
    });
  }

  void stop() {
    if (!started_) return;
    started_ = false;
    {
      // No outcome of a change is handed to a context from here on.
      Pt::System::MutexLock lock(relay_->mutex);
      relay_->open = false;
    }
    {
      Pt::System::MutexLock lock(streamsMutex_);
      stopping_ = true;
    }
    wake_.broadcast();
    if (streamer_.joinable()) streamer_.join();
    guards_.clear();
    for (const auto& io : ios_) io->stop();
    for (auto& thread : ioThreads_) thread.join();
    ioThreads_.clear();
    {
      Pt::System::MutexLock lock(streamsMutex_);
      streams_.clear();
    }
    // The connections go with the handlers that hold them.
    acceptor_.reset();
    retryTimer_.reset();
    ios_.clear();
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

  // ---- for the connections ------------------------------------------------

  Pt::Net::ConnectionBudget& budget() { return budget_; }
  const Pt::Net::ServerLimits& limits() const { return budget_.limits(); }
  bool stopping() const { return stopping_.load(); }

  template <class Build>
  void logLimited(const char* kind, Build&& build) {
    limiter_.logWith(kFailure, kind, std::forward<Build>(build));
  }

  /// A connection slot given back: accepting goes on if it stopped at the cap.
  void leave() {
    budget_.leave();
    if (!stopping_.load()) asio::post(*ios_.front(), [this] { resumeAccept(); });
  }

  /// A stream's place among the kMaxStreams; false when all are taken.
  bool takeStream() {
    std::size_t open = streamCount_.load();
    while (open < maxStreams_ && !stopping_.load())
      if (streamCount_.compare_exchange_weak(open, open + 1)) return true;
    return false;
  }
  void streamGone() { streamCount_.fetch_sub(1); }

  void addStream(const std::shared_ptr<StreamSession>& stream) {
    Pt::System::MutexLock lock(streamsMutex_);
    if (!stopping_.load()) streams_.push_back(stream);
  }

  void closeStream(const std::shared_ptr<StreamSession>& stream) {
    {
      StreamSession& closing = *stream;
      Pt::System::MutexLock lock(closing.mutex);
      closing.closed = true;
      closing.dropQueue();
    }
    Pt::System::MutexLock lock(streamsMutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
  }

  std::uint64_t lastSeq() {
    Pt::System::MutexLock lock(messagesMutex_);
    return lastSeq_;
  }

  bool tokenMatches(const std::string& presented) const { return constantTimeEqual(presented, token_); }

  /// Whether the request carries the token (Authorization: Bearer).
  bool authorized(const Request& request) const {
    if (token_.empty()) return true;
    const std::string header = headerValue(request, "Authorization");
    if (header.rfind("Bearer ", 0) != 0) return false;
    return tokenMatches(header.substr(7));
  }

  /// Whether the request carries the token or the cookie of a live session.
  bool authorizedOrSession(const Request& request) {
    if (authorized(request)) return true;
    if (!hasHeader(request, "Cookie")) return false;
    const auto presented = cookieValue(headerValue(request, "Cookie"), sessionCookie_);
    if (!presented || presented->size() != 2 * kSessionBytes) return false;
    const auto now = Clock::now();
    Pt::System::MutexLock lock(sessionsMutex_);
    std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
    // Each live id is compared in full, whichever matches.
    bool found = false;
    for (const Session& s : sessions_) found |= constantTimeEqual(*presented, s.id);
    return found;
  }

  /// Whether a request may come from where it says: a page of another
  /// site must not drive this one through the user's browser (its Origin
  /// differs from the Host), and without a token only loopback names
  /// reach the server (a name that merely resolves to 127.0.0.1 is
  /// another site).
  std::string refusedOrigin(const Request& request) const {
    if (!hasHeader(request, "Host")) return "a Host header is required";
    const std::string host = headerValue(request, "Host");
    if (token_.empty() && !isLoopbackName(hostPart(host))) return "the server answers only to its loopback address";
    if (hasHeader(request, "Origin")) {
      const std::string origin = headerValue(request, "Origin");
      const auto scheme = origin.find("://");
      if (scheme == std::string::npos || origin.substr(scheme + 3) != host) return "requests from another site are refused";
    }
    return {};
  }

  Response serveFile(const std::string& method, const std::string& path) const {
    if (method != "GET" && method != "HEAD") return errorResponse(405, "the page's files answer GET only");
    const auto it = files_.find(path == "/" ? "/index.html" : path);
    if (it == files_.end())
      return makeResponse(404, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                          "not found\n");
    return makeResponse(200,
                        {{"Content-Type", it->second.first},
                         {"Cache-Control", "no-cache"},
                         {"Content-Security-Policy",
                          "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}},
                        it->second.second);
  }

  /// The answer to an API request whose origin and token were checked
  /// with its headers.
  Answer answerApi(const Request& request, const std::string& path, const std::string& query) {
    const std::string method(request.method_string());
    try {
      if (path == "/api/session") {
        if (method != "POST") throw HttpError(405, path + " answers POST only");
        if (!request.body().empty()) parseBody(request);
        return {issueSession(), false};
      }
      json body;
      if (method == "POST") body = parseBody(request);
      if (path == "/api/messages") return {jsonResponse(200, route(method, path, query, body)), false};
      // Everything else touches the application: not while it is changed.
      const ApplicationUse use(*this, kChangeWait);
      if (!use) {
        Response busy = errorResponse(503, "the application is being changed; try again");
        busy.set("Retry-After", "1");
        return {std::move(busy), false};
      }
      return {jsonResponse(200, route(method, path, query, body)), false};
    } catch (const HttpError& e) {
      return {errorResponse(e.status(), e.what()), e.status() == 413 || e.status() == 411 || e.status() == 503};
    } catch (const std::exception& e) {
      return {errorResponse(500, e.what()), false};
    }
  }

  /// Runs with the stream's lock held, on the stream's I/O thread.
  bool subscribe(StreamSession& stream, const json& message) KIVO_REQUIRES(stream.mutex);

  /// POST /api/online-change, whose origin and token were checked with its
  /// headers: asks the controller to take the application from its
  /// online-change source (never from a place the request names), or with
  /// {"dryRun": true} to answer what that would do. An answer at once when
  /// the request is refused; none when the session is to await it.
  std::optional<Answer> askChange(const Request& request, const std::shared_ptr<HttpSession>& session) {
    try {
      if (request.method() != http::verb::post) throw HttpError(405, "/api/online-change answers POST only");
      const json body = parseBody(request);
      bool dryRun = false;
      for (const auto& [name, value] : body.items()) {
        if (name != "dryRun") throw HttpError(400, "unknown field '" + name + "' (only 'dryRun' is taken)");
        if (!value.is_boolean()) throw HttpError(400, "'dryRun' must be true or false");
        dryRun = value.get<bool>();
      }
      const OnlineChangeSource* source = controller_.onlineChange();
      if (source == nullptr)
        throw HttpError(409, "online change is not enabled: the controller runs without --online-change");
      if (relay_->pending.exchange(true)) throw HttpError(409, "an online change is already under way");
      const bool strict = source->strict;
      controller_.requestOnlineChange(
          dryRun, "the web API",
          [relay = relay_, weak = std::weak_ptr<HttpSession>(session), executor = session->executor(), dryRun,
           strict](const OnlineChangeOutcome& outcome) {
            Answer answer = changeAnswer(outcome, dryRun, strict);
            relay->pending.store(false);
            Pt::System::MutexLock lock(relay->mutex);
            if (!relay->open) return;
            asio::post(executor, [weak, answer = std::make_shared<Answer>(std::move(answer))] {
              if (const auto self = weak.lock()) self->changeAnswered(std::move(*answer));
            });
          });
      return std::nullopt;
    } catch (const HttpError& e) {
      return Answer{errorResponse(e.status(), e.what()), e.status() == 413 || e.status() == 411};
    }
  }

  // ---- application changes ------------------------------------------------

  /// A request or a stream's round inside the running application: while
  /// one is held, the application is not switched; while a switch is under
  /// way, none is given (it waits up to wait, then is false).
  class ApplicationUse {
  public:
    ApplicationUse(HttpServer& server, std::chrono::milliseconds wait)
        : server_(server), held_(server.enterApplication(wait)) {}
    ~ApplicationUse() { release(); }
    ApplicationUse(const ApplicationUse&) = delete;
    ApplicationUse& operator=(const ApplicationUse&) = delete;
    explicit operator bool() const { return held_; }
    /// Lets the application go before the end of the scope.
    void release() {
      if (held_) server_.leaveApplication();
      held_ = false;
    }

  private:
    HttpServer& server_;
    bool held_;
  };

  /// The application is about to be switched: no request or stream round
  /// starts from here until changed(), and those under way are waited for
  /// (kRequestsEnd at most; then it throws, which refuses the change).
  void changing() {
    Pt::System::MutexLock lock(appMutex_);
    appChanging_ = true;
    const auto deadline = Clock::now() + kRequestsEnd;
    while (appUsers_ > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        throw std::runtime_error("the web page server still answers requests on the running application");
      appLeft_.wait(lock, left);
    }
    view_.applicationChanging();
  }

  /// The controller holds the application to serve (the new one, or the old
  /// one after a refused change): the view and every stream's subscription
  /// are made anew from it, then requests go on.
  void changed() {
    {
      Pt::System::MutexLock lock(appMutex_);
      // After a refusal in changing() a request may still be under way.
      while (appUsers_ > 0) appLeft_.wait(lock);
    }
    view_.applicationChanged();
    // After a refused change the streams' subscriptions hold as they were,
    // and nothing tells them of a change.
    if (controller_.changeTaken()) {
      std::vector<std::shared_ptr<StreamSession>> streams;
      {
        Pt::System::MutexLock lock(streamsMutex_);
        streams = streams_;
      }
      for (const auto& stream : streams) resubscribe(*stream);
    }
    {
      Pt::System::MutexLock lock(appMutex_);
      appChanging_ = false;
    }
    appLeft_.broadcast();
    wake_.broadcast();
  }

private:
  /// Runs a context's handlers until it is stopped; a handler that throws
  /// is logged and the others go on.
  void run(asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        PT_LOG_LIMITED(limiter_, kFailure, "failure", "web page server: " << e.what());
      }
    }
  }

  bool enterApplication(std::chrono::milliseconds wait) {
    Pt::System::MutexLock lock(appMutex_);
    const auto deadline = Clock::now() + wait;
    while (appChanging_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || stopping_.load()) return false;
      appLeft_.wait(lock, left);
    }
    ++appUsers_;
    return true;
  }

  void leaveApplication() {
    {
      Pt::System::MutexLock lock(appMutex_);
      --appUsers_;
    }
    appLeft_.broadcast();
  }

  /// A stream's paths resolved in the application now served: the values
  /// are all sent again with the next update, and the paths it no longer
  /// has are dropped, which the stream is told with the paths it keeps.
  void resubscribe(StreamSession& stream) {
    Pt::System::MutexLock lock(stream.mutex);
    if (stream.closed) return;
    std::vector<std::string> paths;
    std::vector<const vm::Symbol*> symbols;
    json dropped = json::array();
    for (const std::string& path : stream.paths) {
      const vm::Symbol* symbol = view_.resolve(path);
      if (symbol == nullptr) {
        dropped.push_back(path);
        continue;
      }
      paths.push_back(path);
      symbols.push_back(symbol);
    }
    stream.sent.assign(paths.size(), std::nullopt);
    stream.everSent.assign(paths.size(), false);
    stream.stateSent.clear();
    stream.due = Clock::now();
    stream.send({{"type", "changed"}, {"paths", paths}, {"dropped", std::move(dropped)}});
    stream.paths = std::move(paths);
    stream.symbols = std::move(symbols);
  }

  // ---- accepting (the first I/O thread) ------------------------------------

  void acceptNext() {
    if (stopping_.load()) return;
    if (budget_.connections() >= budget_.limits().maxConnections) {
      // The others wait in the listener's backlog until a slot is free.
      acceptPaused_ = true;
      PT_LOG_LIMITED(limiter_, kFailure, "cap",
                     "web page server serves " << budget_.limits().maxConnections
                                               << " connections at once; the next wait for a free one");
      return;
    }
    acceptor_->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (!ec) acceptReady();
    });
  }

  void resumeAccept() {
    if (!acceptPaused_) return;
    acceptPaused_ = false;
    acceptNext();
  }

  void acceptReady() {
    for (int taken = 0; taken < kAcceptsInARow; ++taken) {
      if (budget_.connections() >= budget_.limits().maxConnections) break;
      const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        // Gone before it was taken: the next one.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // Out of descriptors or memory, most likely: trying again at once
        // would fail again at once, as long as the connection waits.
        const std::chrono::milliseconds delay = backoff_.failed();
        PT_LOG_LIMITED(limiter_, kFailure, "accept",
                       "web page server cannot accept: " << std::strerror(error) << "; trying again in "
                                                         << delay.count() << " ms");
        retryTimer_->expires_after(delay);
        retryTimer_->async_wait([this](beast::error_code ec) {
          if (!ec) acceptNext();
        });
        return;
      }
      backoff_.succeeded();
      if (!budget_.admit()) {  // the accepting thread alone admits: not at the cap
        ::close(fd);
        break;
      }
      Slot slot(this);
      // Dealt to the I/O threads in turn.
      tcp::socket socket(*ios_[nextIo_]);
      nextIo_ = (nextIo_ + 1) % ios_.size();
      beast::error_code ec;
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      // What the kernel holds for a peer that reads nothing stays small
      // too: its send buffer does not grow with the traffic (to megabytes).
      socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSendBuffer)), ec);
      std::make_shared<HttpSession>(*this, std::move(socket), std::move(slot))->start();
    }
    acceptNext();
  }

  // ---- the API -----------------------------------------------------------------

  json parseBody(const Request& request) {
    const std::string& text = request.body();
    if (text.empty()) return json::object();  // no body (start, stop)
    // A form or text body from another site's page comes without a
    // preflight; JSON only.
    if (headerValue(request, "Content-Type").rfind("application/json", 0) != 0)
      throw HttpError(415, "the request body must be application/json");
    try {
      json body = json::parse(text);
      if (!body.is_object()) throw HttpError(400, "the request body must be a JSON object");
      return body;
    } catch (const json::parse_error& e) {
      throw HttpError(400, std::string("malformed JSON: ") + e.what());
    }
  }

  /// POST /api/session: a new session for the stream's handshake, as an
  /// HttpOnly cookie the page's scripts cannot read. The oldest session
  /// ends when kMaxSessions are live.
  Response issueSession() {
    if (token_.empty()) return jsonResponse(200, {{"session", false}});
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
    return makeResponse(200,
                        {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"Set-Cookie", cookie}},
                        json{{"session", true}, {"expiresS", sessionLifetime_.count()}}.dump() + "\n");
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

  json route(const std::string& method, const std::string& uri, const std::string& query, const json& body) {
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
              {"maxRate", kMaxRate},
              {"onlineChange", onlineChangeInfo()}};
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

  /// Where the application's changes come from, or null when it takes none.
  json onlineChangeInfo() const {
    const OnlineChangeSource* source = controller_.onlineChange();
    if (source == nullptr) return nullptr;
    return {{"image", std::filesystem::path(source->image).filename().string()},
            {"policy", source->strict ? "strict" : "lenient"},
            {"changes", controller_.changes()}};
  }

  json messagesAfter(std::uint64_t seq) {
    json list = json::array();
    Pt::System::MutexLock lock(messagesMutex_);
    for (const auto& m : messages_)
      if (m.seq > seq) list.push_back({{"seq", m.seq}, {"level", m.level}, {"text", m.text}, {"time", m.time}});
    return list;
  }

  // ---- streams (the stream thread) --------------------------------------------

  /// Every due stream gets what changed since its last update: the values
  /// of one shared read (one cycle lock per program), the pause state and
  /// the messages posted since.
  void streamLoop() {
    for (;;) {
      std::vector<std::shared_ptr<StreamSession>> streams;
      {
        Pt::System::MutexLock lock(streamsMutex_);
        if (stopping_) return;
        streams = streams_;
      }
      const auto now = Clock::now();
      auto next = now + std::chrono::milliseconds(1000 / kMaxRate);
      // No round while the application is switched: the next one after it.
      ApplicationUse use(*this, std::chrono::milliseconds(0));
      if (!use) streams.clear();
      std::vector<std::shared_ptr<StreamSession>> due;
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
        std::vector<std::shared_ptr<StreamSession>> kicks;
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
          bool kick = false;
          stream->send(update, &kick);
          if (kick) kicks.push_back(stream);
        }
        // One wake-up of each I/O thread for all its streams of this round.
        while (!kicks.empty()) {
          const auto executor = kicks.front()->executor();
          std::vector<std::shared_ptr<StreamSession>> same;
          std::erase_if(kicks, [&](const std::shared_ptr<StreamSession>& s) {
            if (s->executor() != executor) return false;
            same.push_back(s);
            return true;
          });
          asio::post(executor, [same = std::move(same)] {
            for (const auto& s : same) s->startWriting();
          });
        }
      }
      use.release();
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
  Pt::System::LogLimiter limiter_;
  Pt::Net::AcceptBackoff backoff_;  // the accepting thread only
  bool acceptPaused_ = false;       // the accepting thread only: at the cap
  std::size_t nextIo_ = 0;          // the accepting thread only
  bool started_ = false;
  int port_ = 0;
  std::string sessionCookie_;  // set before the first connection
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> streamCount_{0};

  Pt::System::Mutex streamsMutex_;
  Pt::System::Condition wake_;
  std::vector<std::shared_ptr<StreamSession>> streams_ KIVO_GUARDED_BY(streamsMutex_);

  Pt::System::Mutex sessionsMutex_;
  std::vector<Session> sessions_ KIVO_GUARDED_BY(sessionsMutex_);  // oldest first

  const std::shared_ptr<ChangeRelay> relay_ = std::make_shared<ChangeRelay>();
  Pt::System::Mutex appMutex_;
  Pt::System::Condition appLeft_;  // a user left, or a change ended
  bool appChanging_ KIVO_GUARDED_BY(appMutex_) = false;
  std::size_t appUsers_ KIVO_GUARDED_BY(appMutex_) = 0;

  Pt::System::Mutex messagesMutex_;
  std::deque<Message> messages_ KIVO_GUARDED_BY(messagesMutex_);
  std::uint64_t lastSeq_ KIVO_GUARDED_BY(messagesMutex_) = 0;

  // Last: they go first, with the connections their handlers hold.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retryTimer_;
  std::vector<std::thread> ioThreads_;
  std::thread streamer_;
};

Slot::~Slot() {
  if (server_ != nullptr) server_->leave();
}

// ---- HTTP connections -------------------------------------------------------

HttpSession::HttpSession(HttpServer& server, tcp::socket socket, Slot slot)
    : server_(server), stream_(std::move(socket)), slot_(std::move(slot)) {}

void HttpSession::readHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaders));
  // The body's length is checked against kMaxBody with the headers (a
  // body without one is refused), before a byte of it is read.
  // (Not boost::none: Beast 1.74 counts a disabled limit as exceeded.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // The whole request line and headers within the idle timeout.
  stream_.expires_after(server_.limits().idleTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  if (ec) {
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      reply({errorResponse(431, "the request line and headers are larger than " + std::to_string(kMaxHeaders) +
                                    " bytes"),
             true});
    else if (malformed)
      reply({errorResponse(400, "malformed request"), true});
    else
      stream_.close();  // closed by the peer, silent past the idle timeout, or reset
    return;
  }
  const Request& request = parser_->get();
  version_ = request.version();
  keepAlive_ = request.keep_alive();
  head_ = request.method() == http::verb::head;
  const std::size_t length = parser_->content_length().value_or(0);
  const bool bodyFollows = parser_->chunked() || length > 0;
  if (++requests_ > kMaxRequestsPerConnection) {
    reply({errorResponse(429, "too many requests on one connection; open a new one"), true});
    return;
  }
  const std::string_view target(request.target().data(), request.target().size());
  const auto question = target.find('?');
  const auto path = percentDecoded(target.substr(0, question), false);
  if (!path || path->empty() || path->front() != '/') {
    reply({errorResponse(400, "malformed request target"), true});
    return;
  }
  path_ = *path;
  query_ = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  if (path_.rfind("/api/", 0) == 0) {
    if (path_ == "/api/stream" && websocket::is_upgrade(request)) {
      upgrade();
      return;
    }
    if (const std::string refused = server_.refusedOrigin(request); !refused.empty()) {
      reply({errorResponse(403, refused), bodyFollows});
      return;
    }
    if (!server_.authorized(request)) {
      reply({errorResponse(401, "a valid token is required (Authorization: Bearer TOKEN)"), bodyFollows});
      return;
    }
  }
  if (parser_->chunked()) {
    reply({errorResponse(411, "a Content-Length is required"), true});
    return;
  }
  if (length > kMaxBody) {
    reply({errorResponse(413, "the request body is larger than " + std::to_string(kMaxBody) + " bytes"), true});
    return;
  }
  if (length == 0) {
    dispatch();
    return;
  }
  // Held against the ceiling for all connections while it is read and
  // parsed; the parsed body is smaller than its text.
  if (!server_.budget().reserve(length)) {
    reply({errorResponse(503, "the server holds as many request bytes as it may; try again"), true});
    return;
  }
  reserved_ = length;
  stream_.expires_after(server_.limits().idleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code e, std::size_t) { self->onBody(e); });
}

void HttpSession::onBody(beast::error_code ec) {
  if (ec) {
    // The body ended early or did not come within the idle timeout.
    releaseBody();
    stream_.close();
    return;
  }
  dispatch();
}

void HttpSession::dispatch() {
  const Request request = parser_->release();
  if (path_.rfind("/api/", 0) != 0) {
    reply({server_.serveFile(std::string(request.method_string()), path_), false});
  } else if (path_ == "/api/online-change") {
    // Not a use of the application: the change waits for those to end.
    if (auto refused = server_.askChange(request, shared_from_this()))
      reply(std::move(*refused));
    else
      awaitChange();
  } else {
    reply(server_.answerApi(request, path_, query_));
  }
}

void HttpSession::awaitChange() {
  releaseBody();
  awaitingChange_ = true;
  changeAnswer_.reset();
  changeTimer_.emplace(stream_.get_executor());
  changeTimer_->expires_after(kChangeAnswerWait);
  changeTimer_->async_wait([self = shared_from_this()](beast::error_code ec) { self->onChangeWait(ec); });
}

void HttpSession::changeAnswered(Answer answer) {
  if (!awaitingChange_) return;
  changeAnswer_ = std::move(answer);
  changeTimer_->cancel();
}

void HttpSession::onChangeWait(beast::error_code) {
  if (!awaitingChange_) return;
  awaitingChange_ = false;
  if (changeAnswer_) {
    Answer answer = std::move(*changeAnswer_);
    changeAnswer_.reset();
    reply(std::move(answer));
    return;
  }
  // The change may still be taken; the controller's log and /api/info tell.
  reply({errorResponse(504, "the controller gave no outcome of the change within " +
                                std::to_string(kChangeAnswerWait.count()) + " s; see its log"),
         true});
}

void HttpSession::upgrade() {
  const Request& request = parser_->get();
  if (const std::string refused = server_.refusedOrigin(request); !refused.empty()) {
    reply({errorResponse(403, refused), true});
    return;
  }
  // Authorized here, before the handshake is answered and before any frame
  // is read: a peer without the token or a session never gets a frame read.
  if (!server_.authorizedOrSession(request)) {
    reply({errorResponse(401, "a valid session (POST /api/session) or token is required"), true});
    return;
  }
  if (!server_.takeStream()) {
    reply({errorResponse(503, "as many streams are open as the server serves; try again"), true});
    return;
  }
  // A client waits for the handshake's answer before it sends a frame; the
  // WebSocket layer takes at most kMaxEarlyStreamBytes sent before it.
  if (buffer_.size() > kMaxEarlyStreamBytes) {
    server_.streamGone();
    reply({errorResponse(400, "a stream's messages are sent after the answer to its handshake"), true});
    return;
  }
  // The handshake as the WebSocket layer checks it (the fields it needs of
  // the request checked above; the Host was checked), then whatever the
  // peer sent after it.
  const std::string key = headerValue(request, "Sec-WebSocket-Key");
  const std::string version = headerValue(request, "Sec-WebSocket-Version");
  if (key.size() > 64 || version.size() > 8) {
    server_.streamGone();
    reply({errorResponse(400, "malformed WebSocket handshake"), true});
    return;
  }
  std::string handshake = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n";
  handshake += beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  auto stream = std::make_shared<StreamSession>(server_, std::move(stream_), std::move(*slot_));
  slot_.reset();
  stream->start(std::move(handshake));
}

void HttpSession::reply(Answer answer) {
  // The body's bytes are given back once its answer is made.
  releaseBody();
  response_ = std::move(answer.response);
  response_.version(version_);
  if (head_) response_.body().clear();  // the length stays that of the body
  const bool close = answer.close || !keepAlive_ || server_.stopping();
  response_.keep_alive(!close);
  stream_.expires_after(server_.limits().idleTimeout);
  http::async_write(stream_, response_, [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
    self->onWritten(ec, close);
  });
}

void HttpSession::onWritten(beast::error_code ec, bool close) {
  response_ = {};
  if (ec) {
    stream_.close();
    return;
  }
  if (close) {
    linger();
    return;
  }
  readHeader();
}

void HttpSession::linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLinger);
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->onLinger(ec, n);
  });
}

void HttpSession::onLinger(beast::error_code ec, std::size_t bytes) {
  lingered_ += bytes;
  if (ec || lingered_ >= kLingerBytes) {
    stream_.close();
    return;
  }
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code e, std::size_t n) {
    self->onLinger(e, n);
  });
}

void HttpSession::releaseBody() {
  server_.budget().release(reserved_);
  reserved_ = 0;
}

// ---- WebSocket streams --------------------------------------------------------

StreamSession::StreamSession(HttpServer& server, beast::tcp_stream stream, Slot slot)
    : server_(server), ws_(std::move(stream)), executor_(ws_.get_executor()), slot_(std::move(slot)) {}

StreamSession::~StreamSession() {
  {
    Pt::System::MutexLock lock(mutex);
    dropQueue();
  }
  server_.budget().release(reservedIn_ + current_.size());
  server_.streamGone();
}

void StreamSession::start(std::string handshake) {
  // The stream's own timeouts from here: the handshake, and silence (with
  // a ping at half the idle timeout, which a browser answers).
  beast::get_lowest_layer(ws_).expires_never();
  const auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(server_.limits().idleTimeout);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = idle;
  timeout.idle_timeout = idle;
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "kivo"); }));
  // A frame that declares more is refused from its header (close code
  // 1009), before a byte of it is held.
  ws_.read_message_max(kMaxStreamMessage);
  // Each message one frame, as simple clients read them.
  ws_.auto_fragment(false);
  ws_.text(true);
  handshake_ = std::move(handshake);
  ws_.async_accept(asio::buffer(handshake_),
                   [self = shared_from_this()](beast::error_code ec) { self->onAccepted(ec); });
}

void StreamSession::onAccepted(beast::error_code ec) {
  handshake_ = {};
  if (ec) return;
  {
    Pt::System::MutexLock lock(mutex);
    messageSeq = server_.lastSeq();
    send({{"type", "ready"}});
  }
  server_.addStream(shared_from_this());
  read();
}

void StreamSession::read() {
  ws_.async_read_some(buffer_, kStreamReadChunk, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->onRead(ec, n);
  });
}

void StreamSession::onRead(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    ended();
    return;
  }
  if (!server_.budget().reserve(bytes)) {
    Pt::System::MutexLock lock(mutex);
    send({{"type", "error"}, {"error", "the server holds as many message bytes as it may"}});
    closeAfterQueue(websocket::close_code::try_again_later);
    return;
  }
  reservedIn_ += bytes;
  if (!ws_.is_message_done()) {
    read();
    return;
  }
  const std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  server_.budget().release(reservedIn_);
  reservedIn_ = 0;
  if (handleMessage(ws_.got_text(), message)) read();
}

bool StreamSession::handleMessage(bool isText, const std::string& text) {
  StreamSession& stream = *this;
  // Taken before the stream's lock, which a change takes to resubscribe.
  const HttpServer::ApplicationUse use(server_, kChangeWait);
  Pt::System::MutexLock lock(stream.mutex);
  if (!use) {
    stream.send({{"type", "error"}, {"error", "the application is being changed; send the message again"}});
    return true;
  }
  if (!isText) {
    stream.send({{"type", "error"}, {"error", "binary messages are not understood"}});
    stream.closeAfterQueue(websocket::close_code::unknown_data);
    return false;
  }
  const auto now = Clock::now();
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    windowCount_ = 0;
  }
  if (++windowCount_ > kMaxStreamMessagesPerSecond) {
    stream.send({{"type", "error"}, {"error", "too many messages"}});
    stream.closeAfterQueue(websocket::close_code::policy_error);
    return false;
  }
  json message;
  try {
    message = json::parse(text);
  } catch (const json::parse_error&) {
    stream.send({{"type", "error"}, {"error", "malformed JSON"}});
    return true;
  }
  if (!message.is_object()) {
    stream.send({{"type", "error"}, {"error", "a message is a JSON object"}});
    return true;
  }
  if (message.contains("subscribe")) return server_.subscribe(stream, message);
  stream.send({{"type", "error"}, {"error", "unknown message"}});
  return true;
}

bool StreamSession::send(const json& message, bool* kick) {
  if (closed || closeCode_) return false;
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  if (queuedBytes_ + text.size() > kMaxStreamBacklog || !server_.budget().reserve(text.size())) {
    // The reader does not keep up, or the server holds all it may: the
    // stream ends rather than grow.
    closed = true;
    server_.logLimited("backlog", [] {
      return std::string("web page server closed a stream whose reader does not take its updates");
    });
    asio::post(executor_, [self = shared_from_this()] { self->abort(); });
    return false;
  }
  queuedBytes_ += text.size();
  queue_.push_back(std::move(text));
  if (!writing_) {
    writing_ = true;
    if (kick != nullptr)
      *kick = true;
    else
      asio::post(executor_, [self = shared_from_this()] { self->writeNext(); });
  }
  return true;
}

void StreamSession::dropQueue() {
  std::size_t dropped = 0;
  for (const auto& text : queue_) dropped += text.size();
  queue_.clear();
  queuedBytes_ -= dropped;
  server_.budget().release(dropped);
}

void StreamSession::closeAfterQueue(websocket::close_code code) {
  if (closeCode_) return;
  closeCode_ = code;
  if (!writing_) {
    writing_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->writeNext(); });
  }
}

void StreamSession::writeNext() {
  std::optional<websocket::close_code> close;
  {
    Pt::System::MutexLock lock(mutex);
    if (queue_.empty()) {
      if (!closeCode_ || closeSent_ || ended_) {
        writing_ = false;
        return;
      }
      closeSent_ = true;
      close = closeCode_;
    } else {
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (close) {
    ws_.async_close(*close, [self = shared_from_this()](beast::error_code) { self->abort(); });
    return;
  }
  ws_.async_write(asio::buffer(current_),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
}

void StreamSession::onWritten(beast::error_code ec) {
  {
    Pt::System::MutexLock lock(mutex);
    queuedBytes_ -= current_.size();
  }
  server_.budget().release(current_.size());
  current_.clear();
  if (ec) {
    {
      Pt::System::MutexLock lock(mutex);
      writing_ = false;
    }
    abort();
    return;
  }
  writeNext();
}

void StreamSession::abort() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  ended();
}

void StreamSession::ended() {
  if (ended_) return;
  ended_ = true;
  server_.budget().release(reservedIn_);
  reservedIn_ = 0;
  server_.closeStream(shared_from_this());
}

bool HttpServer::subscribe(StreamSession& stream, const json& message) {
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
  limits.maxBufferedBytes = 32 * kMaxBody + kMaxStreams * (kMaxStreamMessage + kMaxStreamBacklog);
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

std::string HttpService::changeRefusal(Controller&) const { return {}; }

void HttpService::applicationChanging(Controller&) {
  if (server_) server_->changing();
}

void HttpService::applicationChanged(Controller&) {
  if (server_) server_->changed();
}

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
      {"http-max-clients", "N", "connections --http serves at once, streams included; more wait for a free one",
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
