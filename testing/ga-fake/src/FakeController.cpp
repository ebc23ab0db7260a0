#include <kivo/gafake/FakeController.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kivo::gafake {
namespace {

constexpr int kPollMs = 20;
constexpr std::uint8_t kOk = 100;
constexpr std::uint8_t kRefused = 101;
constexpr std::uint8_t kMemoryData = 102;
constexpr std::uint32_t kGlobal = 2147483647u;
constexpr std::uint32_t kPersistent = 3221225470u;

std::uint32_t getU32(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

bool writeAll(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Bytes u32(std::uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

Bytes frame(std::uint8_t code, std::span<const unsigned char> payload) {
  Bytes out{code};
  const Bytes length = u32(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FakeController::FakeController(Handler handler, Serving serving)
    : handler_(std::move(handler)), serving_(serving) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeController::~FakeController() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::uint8_t> FakeController::codes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return codes_;
}

void FakeController::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    auto serveOne = [this, fd] {
      serveConnection(fd);
      ::close(fd);
      ++served_;
    };
    if (serving_ == Serving::Concurrently)
      connectionThreads_.emplace_back(serveOne);
    else
      serveOne();
  }
  for (std::thread& thread : connectionThreads_) thread.join();
}

bool FakeController::readExactly(int fd, unsigned char* into, std::size_t n) {
  while (n > 0) {
    if (stop_) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t r = ::recv(fd, into, n, 0);
    if (r <= 0) return false;
    into += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void FakeController::serveConnection(int fd) {
  for (;;) {
    unsigned char header[5];
    if (!readExactly(fd, header, sizeof header)) return;
    Request request;
    request.code = header[0];
    const std::uint32_t length = getU32(Bytes(header + 1, header + 5), 0);
    request.payload.resize(length);
    if (length != 0 && !readExactly(fd, request.payload.data(), length)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(request.code);
    }
    const Reply reply = handler_(request);
    if (!reply.bytes.empty() && !writeAll(fd, reply.bytes.data(), reply.bytes.size())) return;
    if (reply.after == Reply::After::Close) return;
    if (reply.after == Reply::After::Hang) {
      while (!stop_) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, kPollMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
      }
      return;
    }
  }
}

// ---- Simulator -------------------------------------------------------------

Simulator::Simulator(std::string image, std::vector<std::string> programs, std::string deviceInfo)
    : image_(std::move(image)), programs_(std::move(programs)), deviceInfo_(std::move(deviceInfo)) {}

void Simulator::setMemory(std::uint32_t section, Bytes bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  memories_[section] = std::move(bytes);
}

Bytes Simulator::memory(std::uint32_t section) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = memories_.find(section);
  return found == memories_.end() ? Bytes{} : found->second;
}

bool Simulator::writeMemory(std::uint32_t id, std::uint32_t offset, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes* memory = section(id, offset, static_cast<std::uint32_t>(bytes.size()));
  if (memory == nullptr) return false;
  std::copy(bytes.begin(), bytes.end(), memory->begin() + offset);
  return true;
}

std::uint32_t Simulator::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

FakeController::Handler Simulator::handler() {
  return [this](const Request& request) { return handle(request); };
}

Bytes* Simulator::section(std::uint32_t id, std::uint32_t offset, std::uint32_t size) {
  if (id > kGlobal && id < kPersistent) return nullptr;
  if (id > kPersistent) id = kPersistent;
  const auto found = memories_.find(id);
  if (found == memories_.end() || std::uint64_t{offset} + size > found->second.size()) return nullptr;
  return &found->second;
}

Reply Simulator::readBlocks(const Bytes& payload) {
  if (payload.size() < 4) return {frame(kRefused)};
  const std::uint32_t count = getU32(payload, 0);
  if (payload.size() != 4 + std::uint64_t{count} * 12) return {frame(kRefused)};
  Bytes data;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + std::size_t{i} * 12;
    const std::uint32_t id = getU32(payload, at), offset = getU32(payload, at + 4), size = getU32(payload, at + 8);
    const Bytes* memory = section(id, offset, size);
    if (memory == nullptr) return {frame(kRefused)};
    data.insert(data.end(), memory->begin() + offset, memory->begin() + offset + size);
  }
  return {frame(kMemoryData, data)};
}

Reply Simulator::writeBlocks(const Bytes& payload) {
  if (payload.size() < 4) return {frame(kRefused)};
  const std::uint32_t count = getU32(payload, 0);
  std::uint64_t data = 4 + std::uint64_t{count} * 12;
  if (payload.size() < data) return {frame(kRefused)};
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) total += getU32(payload, 4 + std::size_t{i} * 12 + 8);
  if (payload.size() != data + total) return {frame(kRefused)};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + std::size_t{i} * 12;
    const std::uint32_t id = getU32(payload, at), offset = getU32(payload, at + 4), size = getU32(payload, at + 8);
    if (section(id, offset, size) == nullptr) return {frame(kRefused)};
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + std::size_t{i} * 12;
    const std::uint32_t id = getU32(payload, at), offset = getU32(payload, at + 4), size = getU32(payload, at + 8);
    Bytes* memory = section(id, offset, size);
    std::copy(payload.begin() + static_cast<std::ptrdiff_t>(data),
              payload.begin() + static_cast<std::ptrdiff_t>(data + size), memory->begin() + offset);
    data += size;
  }
  return {frame(kOk)};
}

Reply Simulator::handle(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Bytes& p = request.payload;
  switch (request.code) {
    case 1: {  // read memory
      if (p.size() != 12) return {frame(kRefused)};
      const std::uint32_t id = getU32(p, 0), offset = getU32(p, 4), size = getU32(p, 8);
      const Bytes* memory = section(id, offset, size);
      if (memory == nullptr) return {frame(kRefused)};
      return {frame(kMemoryData, std::span<const unsigned char>(memory->data() + offset, size))};
    }
    case 2:
      return readBlocks(p);
    case 3: {  // write memory
      if (p.size() < 12) return {frame(kRefused)};
      const std::uint32_t id = getU32(p, 0), offset = getU32(p, 4), size = getU32(p, 8);
      Bytes* memory = section(id, offset, size);
      if (memory == nullptr || p.size() != 12 + std::uint64_t{size}) return {frame(kRefused)};
      std::copy(p.begin() + 12, p.end(), memory->begin() + offset);
      return {frame(kOk)};
    }
    case 4:
      return writeBlocks(p);
    case 5:
      return {frame(104, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(image_.data()),
                                                        image_.size()))};
    case 6: {
      Bytes text(deviceInfo_.begin(), deviceInfo_.end());
      text.push_back(0);
      return {frame(105, text)};
    }
    case 7:
      state_ = kRunning;
      return {frame(kOk)};
    case 8:
      state_ = kStopped;
      return {frame(kOk)};
    case 9:
      return {frame(106, u32(state_))};
    case 10: {
      Bytes list = u32(static_cast<std::uint32_t>(programs_.size()));
      for (const std::string& name : programs_) {
        list.insert(list.end(), name.begin(), name.end());
        list.push_back(0);
      }
      return {frame(107, list)};
    }
    default:
      return {frame(kRefused)};
  }
}

}  // namespace kivo::gafake
