#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The remote access protocol: frame encoding and bounded decoding for both
// sides, the requests of the client and the responses of the controller.
// Everything here is a pure function of its arguments; the client, the
// controller side and the fuzz targets share it.
namespace kivo::ga::protocol {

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

/// Memory section identifiers: the global memory, and the persistent global
/// memory (every larger value too); a value below both is a program's.
inline constexpr std::uint32_t kGlobalSection = 2147483647u;
inline constexpr std::uint32_t kPersistentSection = 3221225470u;

/// Code byte and 32-bit payload length.
inline constexpr std::size_t kHeaderSize = 5;
/// The largest payload either side accepts; a longer one fails the exchange
/// (client) or ends the connection (controller) instead of being allocated.
inline constexpr std::uint32_t kMaxPayload = 256u * 1024u * 1024u;
/// Bytes of one range entry (section, offset, size) in a request.
inline constexpr std::size_t kRangeSize = 12;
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

// ---- Controller side -------------------------------------------------------

/// A response frame with room for length payload bytes (header written);
/// returns where the payload goes. Throws std::length_error above the
/// length field.
unsigned char* startResponse(Frame& frame, Response code, std::uint64_t length);
/// A response with the given payload (none by default).
void encodeResponse(Frame& frame, Response code, std::span<const unsigned char> payload = {});
/// DeviceInfoData: the text and its zero byte.
void encodeDeviceInfo(Frame& frame, std::string_view text);
/// ProgramList: the count, then every name with its zero byte.
void encodeProgramList(Frame& frame, std::span<const std::string> names);
void encodeDeviceStatus(Frame& frame, std::uint32_t state);

/// The requests' payloads as the controller reads them. Each is false when
/// the payload is not exactly what its fields announce.
bool decodeReadMemory(std::span<const unsigned char> payload, Range& range);
/// data is the range's bytes inside the payload.
bool decodeWriteMemory(std::span<const unsigned char> payload, Range& range,
                       std::span<const unsigned char>& data);
/// ranges is replaced; a count above what the payload holds is refused
/// before anything is allocated for it.
bool decodeReadMemBlock(std::span<const unsigned char> payload, std::vector<Range>& ranges);
/// data is every block's bytes, back to back, inside the payload.
bool decodeWriteMemBlock(std::span<const unsigned char> payload, std::vector<Range>& ranges,
                         std::span<const unsigned char>& data);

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

}  // namespace kivo::ga::protocol
