#pragma once

#include <kivo/ga/client/KivoGaClient.h>

#include <kivo/ga/Protocol.h>

#include <Pt/Connectable.h>
#include <Pt/Net/TcpSocket.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Timer.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivo::vm {
class Unit;
class Variable;
}  // namespace kivo::vm

namespace Pt::System {
class IODevice;
}

namespace kivo::ga::client {

class ProgramInstance;

/// The remote access client: one connection to a controller, what it
/// downloaded from it (device information, program list, unit image, the
/// variables rebuilt from them) and the mirror of the application's
/// memories. Owns the unit and the program variables it downloaded.
///
/// No thread of its own and no lock: every call runs the client's own loop
/// on the calling thread until its exchange is over, so one thread uses a
/// client at a time. Memory operations never throw; open() and reload()
/// throw on failure.
class ClientImpl : public Pt::Connectable {
public:
  static constexpr int kConnectLimitMs = 5000;
  static constexpr int kExchangeLimitMs = 10000;
  static constexpr int kSocketTimeoutMs = 2000;
  /// The largest memory mirror a download may ask for, per section.
  static constexpr std::uint64_t kMaxMirror = protocol::kMaxPayload;

  /// How long the client waits; the defaults are the protocol's.
  struct Limits {
    int connectMs = kConnectLimitMs;
    int exchangeMs = kExchangeLimitMs;
  };

  ClientImpl() : ClientImpl(Limits{}) {}
  explicit ClientImpl(Limits limits);
  ~ClientImpl() override;
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  /// Connects and downloads. Throws std::runtime_error("connection failed")
  /// when no connection came within the limit, and whatever reload()
  /// throws; the client is closed before the failure passes on.
  void open(const char* host, int port);
  /// Downloads device information, programs and image again and rebuilds
  /// the variables; invalidates every variable and mirror pointer handed
  /// out before. Throws std::runtime_error when an exchange fails,
  /// std::logic_error("image not received") without an image, and what the
  /// image loader throws.
  void reload();
  /// Drops the connection and everything downloaded; never throws.
  void close() noexcept;

  KivoGaClient_ErrorCode start();
  KivoGaClient_ErrorCode stop();
  /// The controller's state, or KivoGaDevice_StatusFailed (not stored) when
  /// the request could not be made.
  KivoGaClient_DeviceState status();

  bool isConnected() const;
  const char* deviceName() const { return deviceName_; }
  const char* deviceVersion() const { return deviceVersion_; }
  KivoGaClient_ErrorCode lastResult() const { return lastResult_; }
  /// How the last memory, start, stop or status call ended, which the
  /// results of write() and synch() do not tell: KivoGaError_None when the
  /// controller carried it out, KivoGaError_Refused when it refused it or
  /// answered a read with fewer bytes than asked, KivoGaError_Communication
  /// when the exchange failed or the call was refused without one.
  KivoGaClient_ErrorCode lastExchange() const { return lastExchange_; }
  KivoGaClient_DeviceState deviceState() const { return deviceState_; }

  int variableCount() const { return static_cast<int>(variables_.size()); }
  /// Null for an index outside the list.
  const vm::Variable* variable(int index) const;

  /// Memory. A range must lie inside its section's mirror; one that does
  /// not, and every call before a download, is refused (null, 0 or
  /// KivoGaError_Communication) without touching memory or the network.
  const unsigned char* get(std::uint32_t section, std::uint32_t offset) const;
  const unsigned char* read(std::uint32_t section, std::uint32_t offset, std::uint32_t size);
  int set(std::uint32_t section, std::uint32_t offset, const void* source, std::uint32_t size);
  int write(std::uint32_t section, std::uint32_t offset, const void* source, std::uint32_t size);
  KivoGaClient_ErrorCode synch(std::span<const KivoGaMemInfo_t* const> ranges, bool read);

  /// The mirror of a section; null when there is none.
  const std::vector<unsigned char>* mirror(std::uint32_t section) const;

private:
  // One request, from the frame in send_ to the processed response. False
  // when the exchange ended without a response (time-out, broken
  // connection); throws when the request could not be started.
  bool exchange();
  // One request of an operation: encode() fills send_, then the exchange
  // runs. False, with the operation failed as a communication failure, when
  // encoding throws or the exchange ends without a response.
  template <class Encode>
  bool request(Encode&& encode) noexcept;
  void waitOperation(int limitMs);
  void processResponce(std::uint8_t code, std::span<const unsigned char> payload);
  void processImage(std::span<const unsigned char> payload);
  void processDeviceInfo(std::span<const unsigned char> payload);
  void processPrograms(std::span<const unsigned char> payload);
  void loadVariables();
  void sizeGlobalMirror(std::vector<unsigned char>& memory, const std::vector<vm::Variable*>& variables);
  void discardDownload() noexcept;

  std::vector<unsigned char>* memoryBase(std::uint32_t section);
  bool fits(std::uint32_t section, std::uint32_t offset, std::uint32_t size);
  // The range's place in the mirror; null when it is empty or does not fit.
  unsigned char* rangeAt(std::uint32_t section, std::uint32_t offset, std::uint32_t size);
  KivoGaClient_ErrorCode command(protocol::Request code);
  // An operation's exchange failed: state 11, result 1, connection closed.
  void failOperation() noexcept;
  // A call refused before any exchange.
  template <class R>
  R refuseLocally(R result) {
    lastExchange_ = KivoGaError_Communication;
    return result;
  }
  void dropConnection() noexcept;
  // The connection broke or the peer misbehaved: the exchange ends as a
  // communication failure and the loop stops waiting for it.
  void breakExchange();
  void leaveLoop();
  void readPayload();

  void onConnected(Pt::Net::TcpSocket& socket);
  void onInput(Pt::System::IODevice& device);
  void onOutput(Pt::System::IODevice& device);
  void onTimeout();

  Limits limits_;
  // The loop first, so that the socket and timer leave it before it goes.
  Pt::System::MainLoop loop_;
  Pt::Net::TcpSocket socket_;
  Pt::System::Timer timer_;

  protocol::Frame send_;
  std::uint64_t sent_ = 0;
  std::vector<unsigned char> receive_;
  std::uint32_t received_ = 0;
  bool headerDone_ = false;
  std::uint8_t responseCode_ = 0;
  std::uint32_t payloadLength_ = 0;
  std::uint32_t expectedPayload_ = 0;  // of the next exchange's answer, if known
  bool responded_ = false;
  protocol::Request outstanding_ = protocol::Request::RequestDeviceInfo;  // of the exchange under way
  std::vector<unsigned char> readBuffer_;
  std::exception_ptr imageError_;

  char deviceName_[protocol::kMaxDeviceName + 1] = {};
  char deviceVersion_[protocol::kMaxDeviceVersion + 1] = {};
  KivoGaClient_ErrorCode lastResult_ = KivoGaError_None;
  KivoGaClient_ErrorCode lastExchange_ = KivoGaError_None;
  KivoGaClient_DeviceState deviceState_ = KivoGaDevice_Initial;

  vm::Unit* unit_ = nullptr;  // owned, released with VirtualMachine::unload
  std::vector<std::unique_ptr<ProgramInstance>> programs_;
  std::vector<std::string> programNames_;
  std::vector<std::vector<unsigned char>> programMemories_;
  std::vector<vm::Variable*> variables_;  // not owned

  // Reused by synch().
  std::vector<protocol::Range> blockRanges_;
  std::vector<const unsigned char*> blockData_;
};

}  // namespace kivo::ga::client
