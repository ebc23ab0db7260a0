#include <kivo/ga/client/ClientImpl.h>

#include "ProgramInstance.h"

#include <kivo/ga/TaskStatisticsRecord.h>

#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/Net/Endpoint.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <streambuf>

namespace kivo::ga::client {
namespace {

using protocol::Request;
using protocol::Response;

using protocol::kGlobalSection;
using protocol::kPersistentSection;
// Payload bytes asked for per read, so that a header announcing a large
// payload costs memory only as the bytes actually arrive.
constexpr std::uint32_t kReadChunk = 1u << 20;

// Reads a received payload in place as the image stream.
class PayloadBuffer : public std::streambuf {
public:
  explicit PayloadBuffer(std::span<const unsigned char> bytes) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(begin, begin, begin + bytes.size());
  }
};

std::uint64_t alignUp(std::uint64_t n, unsigned align) {
  const std::uint64_t a = align == 0 ? 1 : align;
  return (n + a - 1) / a * a;
}

void copyText(char* into, std::size_t capacity, const std::string& text) {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(into, text.data(), n);
  into[n] = '\0';
}

}  // namespace

ClientImpl::ClientImpl(Limits limits) : limits_(limits) {
  timer_.setActive(loop_);
  timer_.timeout.connect(*this, &ClientImpl::onTimeout);
  // Connected once here rather than per open(), so a reopened client does
  // not get every notification twice.
  socket_.connected.connect(*this, &ClientImpl::onConnected);
  socket_.inputReady.connect(*this, &ClientImpl::onInput);
  socket_.outputReady.connect(*this, &ClientImpl::onOutput);
}

ClientImpl::~ClientImpl() { close(); }

void ClientImpl::open(const char* host, int port) {
  try {
    // A state left from an earlier failed connection must not fail this one.
    deviceState_ = KivoGaDevice_Initial;
    if (port < 0 || port > 65535) throw std::invalid_argument("port out of range");
    socket_.setTimeout(kSocketTimeoutMs);
    socket_.setActive(loop_);
    socket_.setNoDelay(true);
    socket_.beginConnect(Pt::Net::Endpoint(host ? host : "", static_cast<std::uint16_t>(port)));
    waitOperation(limits_.connectMs);
    if (deviceState_ == KivoGaDevice_CommunicationFailed) throw std::runtime_error("connection failed");
    reload();
  } catch (...) {
    close();
    throw;
  }
}

void ClientImpl::reload() {
  discardDownload();

  protocol::encodeRequest(send_, Request::RequestDeviceInfo);
  if (!exchange()) throw std::runtime_error("communication failed");

  protocol::encodeRequest(send_, Request::RequestPrograms);
  if (!exchange()) throw std::runtime_error("communication failed");

  imageError_ = nullptr;
  protocol::encodeRequest(send_, Request::RequestImage);
  if (!exchange()) throw std::runtime_error("communication failed");
  if (imageError_) std::rethrow_exception(std::exchange(imageError_, nullptr));
  if (unit_ == nullptr) throw std::logic_error("image not received");

  loadVariables();
}

void ClientImpl::close() noexcept {
  dropConnection();
  try {
    timer_.stop();
  } catch (...) {
  }
  if (loop_.isRunning()) loop_.exit();
  received_ = 0;
  readBuffer_.clear();
  discardDownload();
}

void ClientImpl::discardDownload() noexcept {
  variables_.clear();
  programMemories_.clear();
  programNames_.clear();
  programs_.clear();
  vm::VirtualMachine::unload(unit_);
  unit_ = nullptr;
  deviceName_[0] = '\0';
  deviceVersion_[0] = '\0';
}

bool ClientImpl::isConnected() const { return socket_.isConnected(); }

const vm::Variable* ClientImpl::variable(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= variables_.size()) return nullptr;
  return variables_[static_cast<std::size_t>(index)];
}

// ---- Exchanges -------------------------------------------------------------

bool ClientImpl::exchange() {
  // The header and, for a memory read, the payload it should announce are
  // asked for in one read: a controller sends nothing beyond its answer,
  // so this never takes bytes of another one.
  receive_.resize(protocol::kHeaderSize + std::min(expectedPayload_, kReadChunk));
  expectedPayload_ = 0;
  received_ = 0;
  headerDone_ = false;
  responseCode_ = 0;
  payloadLength_ = 0;
  sent_ = 0;
  responded_ = false;
  lastExchange_ = KivoGaError_Communication;
  outstanding_ = static_cast<Request>(send_[0]);
  socket_.cancel();
  socket_.beginWrite(reinterpret_cast<const char*>(send_.data()), send_.size());
  waitOperation(limits_.exchangeMs);
  return responded_;
}

template <class Encode>
bool ClientImpl::request(Encode&& encode) noexcept {
  try {
    encode();
    if (exchange()) return true;
  } catch (...) {
  }
  failOperation();
  return false;
}

void ClientImpl::waitOperation(int limitMs) {
  timer_.start(limitMs);
  try {
    loop_.run();
  } catch (...) {
    // A failed transfer surfaces as an exception out of a notification.
    dropConnection();
    deviceState_ = KivoGaDevice_CommunicationFailed;
  }
  timer_.stop();
}

void ClientImpl::leaveLoop() { loop_.exit(); }

void ClientImpl::dropConnection() noexcept {
  try {
    socket_.cancel();
  } catch (...) {
  }
  try {
    socket_.close();
  } catch (...) {
  }
}

void ClientImpl::breakExchange() {
  dropConnection();
  deviceState_ = KivoGaDevice_CommunicationFailed;
  leaveLoop();
}

void ClientImpl::failOperation() noexcept {
  dropConnection();
  deviceState_ = KivoGaDevice_CommunicationFailed;
  lastResult_ = KivoGaError_Communication;
  lastExchange_ = KivoGaError_Communication;
}

void ClientImpl::onConnected(Pt::Net::TcpSocket&) {
  try {
    socket_.endConnect();
  } catch (...) {
    // A refused connection shows when the first request cannot be sent.
  }
  leaveLoop();
}

void ClientImpl::onOutput(Pt::System::IODevice&) {
  const std::size_t n = socket_.endWrite();
  if (n == 0 || socket_.isEof()) {
    breakExchange();
    return;
  }
  sent_ += n;
  if (sent_ < send_.size()) {
    socket_.beginWrite(reinterpret_cast<const char*>(send_.data() + sent_), send_.size() - sent_);
  } else {
    socket_.beginRead(reinterpret_cast<char*>(receive_.data()), receive_.size());
  }
}

void ClientImpl::onInput(Pt::System::IODevice&) {
  const std::size_t n = socket_.endRead();
  if (n == 0 || socket_.isEof()) {
    breakExchange();
    return;
  }
  received_ += static_cast<std::uint32_t>(n);
  if (!headerDone_) {
    if (received_ < protocol::kHeaderSize) {
      socket_.beginRead(reinterpret_cast<char*>(receive_.data() + received_), receive_.size() - received_);
      return;
    }
    const protocol::Header header = protocol::decodeHeader(receive_.data());
    headerDone_ = true;
    responseCode_ = header.code;
    if (header.length > protocol::kMaxPayload) {
      // Never allocated: a controller announcing this much is not speaking
      // the protocol.
      breakExchange();
      return;
    }
    if (header.length == 0) {
      processResponce(responseCode_, {});
      return;
    }
    // Payload bytes that came with the header move to the front; any
    // beyond the announced length are not part of this answer.
    payloadLength_ = header.length;
    const std::uint32_t early = std::min(received_ - static_cast<std::uint32_t>(protocol::kHeaderSize), payloadLength_);
    std::memmove(receive_.data(), receive_.data() + protocol::kHeaderSize, early);
    received_ = early;
    if (received_ < payloadLength_) readPayload();
    else processResponce(responseCode_, std::span<const unsigned char>(receive_.data(), payloadLength_));
    return;
  }
  if (received_ < payloadLength_) {
    readPayload();
    return;
  }
  processResponce(responseCode_, std::span<const unsigned char>(receive_.data(), payloadLength_));
}

void ClientImpl::readPayload() {
  const std::uint32_t want = std::min(payloadLength_, received_ + std::min(kReadChunk, payloadLength_ - received_));
  if (receive_.size() < want) receive_.resize(want);
  socket_.beginRead(reinterpret_cast<char*>(receive_.data() + received_), want - received_);
}

void ClientImpl::onTimeout() {
  timer_.stop();
  breakExchange();
}

void ClientImpl::processResponce(std::uint8_t code, std::span<const unsigned char> payload) {
  bool refused = false;
  switch (static_cast<Response>(code)) {
    case Response::Ok:
      lastResult_ = KivoGaError_None;
      break;
    case Response::Refused:
      lastResult_ = KivoGaError_Refused;
      refused = true;
      break;
    case Response::MemoryData:
    case Response::MemoryData2:
      readBuffer_.assign(payload.begin(), payload.end());
      break;
    case Response::ImageData:
      // Only as the answer to the download's request: anywhere else it
      // would free the unit, and the mirror with it, under the caller.
      if (outstanding_ == Request::RequestImage) processImage(payload);
      break;
    case Response::DeviceInfoData:
      processDeviceInfo(payload);
      break;
    case Response::DeviceStatus: {
      std::uint32_t state = 0;
      if (protocol::decodeDeviceStatus(payload, state)) deviceState_ = state;
      break;
    }
    case Response::ProgramList:
      // Likewise: the program mirrors must not change outside a download.
      if (outstanding_ == Request::RequestPrograms) processPrograms(payload);
      break;
    default:
      break;
  }
  responded_ = true;
  lastExchange_ = refused ? KivoGaError_Refused : KivoGaError_None;
  leaveLoop();
}

void ClientImpl::processImage(std::span<const unsigned char> payload) {
  // Errors of the loader belong to reload()'s caller, not to the transfer.
  try {
    PayloadBuffer buffer(payload);
    std::istream in(&buffer);
    vm::VirtualMachine::unload(unit_);
    unit_ = nullptr;
    unit_ = vm::VirtualMachine::load(in, programNames_, true, false);
  } catch (...) {
    imageError_ = std::current_exception();
  }
}

void ClientImpl::processDeviceInfo(std::span<const unsigned char> payload) {
  const protocol::DeviceInfo info = protocol::decodeDeviceInfo(payload);
  copyText(deviceName_, sizeof deviceName_, info.name);
  copyText(deviceVersion_, sizeof deviceVersion_, info.version);
}

void ClientImpl::processPrograms(std::span<const unsigned char> payload) {
  // A malformed list throws out of the loop and fails the exchange.
  std::vector<std::string> names = protocol::decodeProgramList(payload);
  programMemories_.assign(names.size(), {});
  programNames_ = std::move(names);
}

// ---- Variables and mirror --------------------------------------------------

void ClientImpl::sizeGlobalMirror(std::vector<unsigned char>& memory,
                                  const std::vector<vm::Variable*>& variables) {
  // Globals come in name order, not address order: the mirror has to reach
  // past every one of them, and keeps whatever the image provided.
  std::uint64_t end = memory.size();
  for (const vm::Variable* v : variables)
    end = std::max(end, alignUp(std::uint64_t{v->offset()} + v->size(), unit_->align()));
  if (end > kMaxMirror) throw std::runtime_error("global memory too large");
  memory.resize(static_cast<std::size_t>(end), 0);
}

void ClientImpl::loadVariables() {
  const auto addTopLevel = [this](vm::Variable* v, std::string name) {
    v->setName(name);
    v->setIndex(static_cast<unsigned>(variables_.size()));
    variables_.push_back(v);
  };
  for (vm::Variable* v : unit_->globalVars()) addTopLevel(v, "." + v->name());
  sizeGlobalMirror(unit_->globalMem(), unit_->globalVars());
  for (vm::Variable* v : unit_->globalVarsPersist()) addTopLevel(v, "." + v->name());
  sizeGlobalMirror(unit_->globalMemPersist(), unit_->globalVarsPersist());

  for (std::size_t j = 0; j < programNames_.size(); ++j) {
    const std::string& name = programNames_[j];
    std::unique_ptr<ProgramInstance> instance = ProgramInstance::load(*unit_, name);
    // The controller's task statistics: no program of the image.
    if (!instance && name == protocol::kTaskStatisticsProgram) {
      std::vector<std::string> others;
      for (const std::string& other : programNames_)
        if (other != name) others.push_back(other);
      instance = ProgramInstance::taskStatistics(others);
    }
    if (!instance) continue;
    std::uint64_t s = 0;
    for (vm::Variable* v : instance->instanceVariables()) {
      v->setLinearOffset(static_cast<unsigned>(s));
      v->setMemorySection(static_cast<unsigned>(j));
      addTopLevel(v, name + "." + v->name());
      s = alignUp(s + v->size(), unit_->align());
      if (s > kMaxMirror) throw std::runtime_error("program '" + name + "' memory too large");
    }
    programMemories_[j].assign(static_cast<std::size_t>(s), 0);
    programs_.push_back(std::move(instance));
  }
}

std::vector<unsigned char>* ClientImpl::memoryBase(std::uint32_t section) {
  if (unit_ == nullptr) return nullptr;
  if (section == kGlobalSection) return &unit_->globalMem();
  if (section >= kPersistentSection) return &unit_->globalMemPersist();
  if (section < programMemories_.size()) return &programMemories_[section];
  return nullptr;
}

const std::vector<unsigned char>* ClientImpl::mirror(std::uint32_t section) const {
  return const_cast<ClientImpl*>(this)->memoryBase(section);
}

bool ClientImpl::fits(std::uint32_t section, std::uint32_t offset, std::uint32_t size) {
  const std::vector<unsigned char>* memory = memoryBase(section);
  return memory != nullptr && std::uint64_t{offset} + size <= memory->size();
}

unsigned char* ClientImpl::rangeAt(std::uint32_t section, std::uint32_t offset, std::uint32_t size) {
  if (size == 0 || !fits(section, offset, size)) return nullptr;
  return memoryBase(section)->data() + offset;
}

// ---- Memory operations -----------------------------------------------------

const unsigned char* ClientImpl::get(std::uint32_t section, std::uint32_t offset) const {
  return const_cast<ClientImpl*>(this)->rangeAt(section, offset, 1);
}

const unsigned char* ClientImpl::read(std::uint32_t section, std::uint32_t offset, std::uint32_t size) {
  unsigned char* at = rangeAt(section, offset, size);
  if (at == nullptr) return refuseLocally<const unsigned char*>(nullptr);
  readBuffer_.clear();
  expectedPayload_ = size;
  if (!request([&] { protocol::encodeReadMemory(send_, {section, offset, size}); })) return nullptr;
  // A short or missing answer (Refused, say) leaves the mirror as it was.
  if (readBuffer_.size() >= size)
    std::memcpy(at, readBuffer_.data(), size);
  else
    lastExchange_ = KivoGaError_Refused;
  return at;
}

int ClientImpl::set(std::uint32_t section, std::uint32_t offset, const void* source, std::uint32_t size) {
  unsigned char* at = rangeAt(section, offset, size);
  if (at == nullptr || source == nullptr) return 0;
  std::memmove(at, source, size);
  return static_cast<int>(size);
}

int ClientImpl::write(std::uint32_t section, std::uint32_t offset, const void* source, std::uint32_t size) {
  unsigned char* at = rangeAt(section, offset, size);
  if (at == nullptr || source == nullptr) return refuseLocally(0);
  std::memmove(at, source, size);
  if (!request([&] { protocol::encodeWriteMemory(send_, {section, offset, size}, at); })) return 0;
  return lastExchange_ == KivoGaError_Refused ? 0 : static_cast<int>(size);
}

KivoGaClient_ErrorCode ClientImpl::synch(std::span<const KivoGaMemInfo_t* const> ranges, bool read) {
  if (unit_ == nullptr) return refuseLocally(KivoGaError_Communication);
  std::uint64_t total = 0;
  try {
    blockRanges_.clear();
    blockData_.clear();
    for (const KivoGaMemInfo_t* info : ranges) {
      if (info == nullptr || !fits(info->memoryBase, info->offset, info->size))
        return refuseLocally(KivoGaError_Communication);
      blockRanges_.push_back({info->memoryBase, info->offset, info->size});
      blockData_.push_back(info->size == 0 ? nullptr : rangeAt(info->memoryBase, info->offset, info->size));
      total += info->size;
    }
    if (read) {
      readBuffer_.clear();
      protocol::encodeReadMemBlock(send_, blockRanges_);
      expectedPayload_ = total > kReadChunk ? kReadChunk : static_cast<std::uint32_t>(total);
    } else {
      protocol::encodeWriteMemBlock(send_, blockRanges_, blockData_);
    }
  } catch (...) {
    // The request cannot be built (too large, out of memory): nothing sent.
    return refuseLocally(KivoGaError_Communication);
  }
  if (!request([] {})) return KivoGaError_Communication;
  if (read && readBuffer_.size() < total) lastExchange_ = KivoGaError_Refused;
  if (read && readBuffer_.size() >= total) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < blockRanges_.size(); ++i) {
      const std::uint32_t size = blockRanges_[i].size;
      if (size == 0) continue;
      std::memcpy(const_cast<unsigned char*>(blockData_[i]), readBuffer_.data() + from, size);
      from += size;
    }
  }
  return KivoGaError_None;
}

KivoGaClient_ErrorCode ClientImpl::command(Request code) {
  if (!request([&] { protocol::encodeRequest(send_, code); })) return KivoGaError_Communication;
  return lastResult_;
}

KivoGaClient_ErrorCode ClientImpl::start() { return command(Request::StartDevice); }

KivoGaClient_ErrorCode ClientImpl::stop() { return command(Request::StopDevice); }

KivoGaClient_DeviceState ClientImpl::status() {
  try {
    protocol::encodeRequest(send_, Request::RequestStatus);
    exchange();
  } catch (...) {
    return KivoGaDevice_StatusFailed;
  }
  return deviceState_;
}

}  // namespace kivo::ga::client
