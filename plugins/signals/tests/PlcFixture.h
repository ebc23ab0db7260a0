#pragma once

#include <zun/core/Host.h>
#include <zun/core/Message.h>
#include <zun/testing/HostSupport.h>

#include <kivo/gafake/FakeController.h>
#include <kivo/imagegen/ImageWriter.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zun::kivo::test {

using ::kivo::gafake::Bytes;
inline constexpr std::uint32_t kGlobal = 2147483647u;
inline constexpr std::uint32_t kMain = 0;  // the first program's memory section

/// Where the variables of plcUnit() lie in global memory.
enum GlobalOffset : std::uint32_t {
  kBool = 0, kSint = 1, kInt = 2, kDint = 4, kLint = 8, kUsint = 16, kUint = 18, kUdint = 20,
  kUlint = 24, kReal = 32, kLreal = 40, kArray = 48, kString = 56, kGlobalSize = 72
};
// Program Main as the client lays it out (alignment 8).
enum MainOffset : std::uint32_t { kCounter = 0, kLevel = 8, kValve = 16, kMainSize = 24 };

/// A unit with one global of every elementary type the stations convert,
/// an INT array, a STRING and a small program.
inline ::kivo::imagegen::UnitSpec plcUnit() {
  using ::kivo::vm::Access;
  using ::kivo::vm::DataType;
  using namespace ::kivo::imagegen;
  UnitSpec u;
  u.name = "Signals";
  u.align = 8;
  u.nativeLib = "libsignals.so";
  auto global = [](const char* name, DataType type, std::uint32_t size, std::uint32_t at) {
    return scalar(name, type, size, globalAddress(at), Access::Global);
  };
  u.globals = {global("gBool", DataType::BOOL, 1, kBool),     global("gSint", DataType::SINT, 1, kSint),
               global("gInt", DataType::INT, 2, kInt),        global("gDint", DataType::DINT, 4, kDint),
               global("gLint", DataType::LINT, 8, kLint),     global("gUsint", DataType::USINT, 1, kUsint),
               global("gUint", DataType::UINT, 2, kUint),     global("gUdint", DataType::UDINT, 4, kUdint),
               global("gUlint", DataType::ULINT, 8, kUlint),  global("gReal", DataType::REAL, 4, kReal),
               global("gLreal", DataType::LREAL, 8, kLreal),
               array("gArr", scalar("", DataType::INT, 2, 0), {{1, 3}}, 6, globalAddress(kArray), Access::Global),
               global("gText", DataType::STRING, 16, kString)};
  u.globalMem = Bytes(kGlobalSize, 0);
  PouSpec main;
  main.name = "Main";
  main.kind = 2;
  main.frameSize = kMainSize;
  main.parameters = {scalar("counter", DataType::DINT, 4, kCounter), scalar("level", DataType::REAL, 4, kLevel),
                     scalar("valve", DataType::BOOL, 1, kValve)};
  main.staticImage = Bytes(4, 0);
  u.pous = {main};
  return u;
}

template <class T>
Bytes bytesOf(T value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

/// A simulated controller running plcUnit(), serving its connections
/// concurrently. fault, when set, sees every
/// request first; a reply that sends nothing and goes on lets the simulator
/// answer.
class Plc {
public:
  explicit Plc(::kivo::gafake::FakeController::Handler fault = nullptr)
      : simulator(::kivo::imagegen::writeImage(plcUnit()), {"Main"}), fault_(std::move(fault)) {
    simulator.setMemory(kGlobal, Bytes(kGlobalSize, 0));
    simulator.setMemory(kMain, Bytes(kMainSize, 0));
    controller = std::make_unique<::kivo::gafake::FakeController>(
        [this](const ::kivo::gafake::Request& request) {
      if (fault_) {
        ::kivo::gafake::Reply reply = fault_(request);
        if (!reply.bytes.empty() || reply.after != ::kivo::gafake::Reply::After::Continue) return reply;
      }
      return simulator.handle(request);
    }, ::kivo::gafake::FakeController::Serving::Concurrently);
  }

  std::string port() const { return std::to_string(controller->port()); }

  template <class T>
  void set(std::uint32_t section, std::uint32_t offset, T value) {
    simulator.writeMemory(section, offset, bytesOf(value));
  }
  template <class T>
  T get(std::uint32_t section, std::uint32_t offset) const {
    const Bytes memory = simulator.memory(section);
    T value{};
    std::memcpy(&value, memory.data() + offset, sizeof value);
    return value;
  }
  /// Requests of that code received so far (1 read, 3 write memory).
  std::size_t requests(std::uint8_t code) const {
    std::size_t n = 0;
    for (std::uint8_t c : controller->codes()) n += c == code;
    return n;
  }

  ::kivo::gafake::Simulator simulator;
  std::unique_ptr<::kivo::gafake::FakeController> controller;

private:
  ::kivo::gafake::FakeController::Handler fault_;
};

/// Waits up to five seconds for condition; true when it held.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using zun::test::settings;
using zun::test::texts;

/// A port on the loopback where nothing listens (bound once, then freed).
inline std::uint16_t deadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zun::kivo::test
