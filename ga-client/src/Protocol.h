#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The remote access protocol as the client speaks it: frame encoding of the
// requests and bounded decoding of the response payloads. Everything here is
// a pure function of its arguments; the client and the response fuzzer share
// it.
namespace kivo::ga::client::protocol {

enum class Request : std::uint8_t {
  ReadMemory = 1,
  ReadMemBlock = 2,
  WriteMemory = 3,
  WriteMemBlock = 4,
  RequestImage = 5,
  RequestDeviceInfo = 6,
  StartDevice = 7,
  StopDevice = 8,
  RequestStatus = 9,
  RequestPrograms = 10,
};

enum class Response : std::uint8_t {
  Ok = 100,
  Refused = 101,
  MemoryData = 102,
  MemoryData2 = 103,
  ImageData = 104,
  DeviceInfoData = 105,
  DeviceStatus = 106,
  ProgramList = 107,
};

/// Code byte and 32-bit payload length.
inline constexpr std::size_t kHeaderSize = 5;
/// The largest response payload the client accepts; a longer one fails the
/// exchange instead of being allocated.
inline constexpr std::uint32_t kMaxPayload = 256u * 1024u * 1024u;
/// The client keeps at most this many characters of the device name and
/// version.
inline constexpr std::size_t kMaxDeviceName = 254;
inline constexpr std::size_t kMaxDeviceVersion = 49;

/// One memory range: section identifier, byte offset in it, size in bytes.
struct Range {
  std::uint32_t section = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

using Frame = std::vector<unsigned char>;

/// A request without payload (image, device info, start, stop, status,
/// programs). The encoders replace the frame's contents.
void encodeRequest(Frame& frame, Request code);
void encodeReadMemory(Frame& frame, const Range& range);
/// data holds range.size bytes.
void encodeWriteMemory(Frame& frame, const Range& range, const unsigned char* data);
/// Throws std::length_error when the frame's length field cannot hold it.
void encodeReadMemBlock(Frame& frame, std::span<const Range> ranges);
/// data[i] holds ranges[i].size bytes (may be null for size 0). Throws
/// std::length_error when the frame's length field cannot hold it.
void encodeWriteMemBlock(Frame& frame, std::span<const Range> ranges,
                         std::span<const unsigned char* const> data);

struct Header {
  std::uint8_t code = 0;
  std::uint32_t length = 0;
};

/// Decodes the five header bytes.
Header decodeHeader(const unsigned char* bytes);

/// A bounded reader over one response payload: nothing is read beyond its
/// end.
class ByteSource {
public:
  ByteSource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  explicit ByteSource(std::span<const unsigned char> bytes) : ByteSource(bytes.data(), bytes.size()) {}

  std::size_t remaining() const { return size_ - pos_; }
  /// False, consuming nothing, when fewer than four bytes remain.
  bool readU32(std::uint32_t& value);
  /// The bytes up to the next zero byte, which is consumed; a string that
  /// reaches the end without one ends there; at the end it is empty.
  std::string readString();

private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct DeviceInfo {
  std::string name;
  std::string version;
};

/// The first two tab-separated fields of the zero-terminated text, cut to
/// kMaxDeviceName and kMaxDeviceVersion characters.
DeviceInfo decodeDeviceInfo(std::span<const unsigned char> payload);

/// The program names in order. Throws std::runtime_error when the payload
/// has no count or the count announces more names than it has bytes.
std::vector<std::string> decodeProgramList(std::span<const unsigned char> payload);

/// False, leaving state unchanged, when the payload is shorter than four bytes.
bool decodeDeviceStatus(std::span<const unsigned char> payload, std::uint32_t& state);

}  // namespace kivo::ga::client::protocol
