#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

// Controllers for testing the remote access client: a TCP peer on the
// loopback that answers each request through a handler, a handler that
// answers like a real controller from a unit image, and handlers that
// misbehave in the ways a network peer can.
namespace kivo::gafake {

using Bytes = std::vector<unsigned char>;

struct Request {
  std::uint8_t code = 0;
  Bytes payload;
};

/// What the controller does with one request: send the bytes (nothing for
/// an empty list), then go on, close the connection, or keep it open and
/// never read or answer again.
struct Reply {
  enum class After { Continue, Close, Hang };
  Bytes bytes;
  After after = After::Continue;
};

/// A complete response frame.
Bytes frame(std::uint8_t code, std::span<const unsigned char> payload = {});
Bytes u32(std::uint32_t value);

/// Listens on 127.0.0.1 at an ephemeral port and serves one connection
/// after the other on its own thread until destroyed, or, concurrently,
/// each connection on a thread of its own. The handler runs on the serving
/// thread (on several at once when concurrent).
class FakeController {
public:
  using Handler = std::function<Reply(const Request&)>;
  enum class Serving { OneAtATime, Concurrently };

  explicit FakeController(Handler handler, Serving serving = Serving::OneAtATime);
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  std::uint16_t port() const { return port_; }
  /// The codes of the requests received so far, in order.
  std::vector<std::uint8_t> codes() const;
  /// Number of connections accepted so far.
  int connections() const { return connections_.load(); }
  /// Number of connections served to their end so far.
  int served() const { return served_.load(); }

private:
  void serve();
  void serveConnection(int fd);
  bool readExactly(int fd, unsigned char* into, std::size_t n);

  Handler handler_;
  Serving serving_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> codes_;  // guarded by mutex_
  std::thread thread_;
  std::vector<std::thread> connectionThreads_;  // the serving thread's only
};

/// Answers every request like a controller running the unit: device info,
/// program list, the image bytes, memory reads and writes of sections whose
/// sizes it was given (anything else is Refused), start, stop and status.
/// Thread-safe: the test thread may inspect and change memory while the
/// controller thread serves.
class Simulator {
public:
  static constexpr std::uint32_t kRunning = 100;
  static constexpr std::uint32_t kStopped = 101;

  Simulator(std::string image, std::vector<std::string> programs, std::string deviceInfo = "kivo-fake\t1.0");

  /// Gives a section its memory (replacing what it had).
  void setMemory(std::uint32_t section, Bytes bytes);
  Bytes memory(std::uint32_t section) const;
  /// Overwrites bytes of a section that has memory, as the running
  /// application would; false when the range lies outside it.
  bool writeMemory(std::uint32_t section, std::uint32_t offset, const Bytes& bytes);
  std::uint32_t state() const;

  Reply handle(const Request& request);
  /// A handler for FakeController bound to this simulator.
  FakeController::Handler handler();

private:
  Bytes* section(std::uint32_t id, std::uint32_t offset, std::uint32_t size);
  Reply readBlocks(const Bytes& payload);
  Reply writeBlocks(const Bytes& payload);

  std::string image_;
  std::vector<std::string> programs_;
  std::string deviceInfo_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Bytes> memories_;  // guarded by mutex_
  std::uint32_t state_ = kRunning;           // guarded by mutex_
};

}  // namespace kivo::gafake
