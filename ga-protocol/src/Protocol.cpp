#include <kivo/ga/Protocol.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kivo::ga::protocol {
namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

void putU32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

std::uint32_t getU32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Sizes the frame for a payload of the given length and writes the header.
unsigned char* startFrame(Frame& frame, std::uint8_t code, std::uint64_t length) {
  if (length > kMaxLength) throw std::length_error("request too large");
  frame.resize(kHeaderSize + static_cast<std::size_t>(length));
  frame[0] = code;
  putU32(frame.data() + 1, static_cast<std::uint32_t>(length));
  return frame.data() + kHeaderSize;
}

unsigned char* startFrame(Frame& frame, Request code, std::uint64_t length) {
  return startFrame(frame, static_cast<std::uint8_t>(code), length);
}

unsigned char* putRange(unsigned char* at, const Range& range) {
  putU32(at, range.section);
  putU32(at + 4, range.offset);
  putU32(at + 8, range.size);
  return at + kRangeSize;
}

// Count and range table of the block requests; returns where data follows.
unsigned char* putBlockTable(Frame& frame, Request code, std::span<const Range> ranges,
                             std::uint64_t dataBytes) {
  const std::uint64_t length = 4 + std::uint64_t{kRangeSize} * ranges.size() + dataBytes;
  if (ranges.size() > kMaxLength) throw std::length_error("request too large");
  unsigned char* at = startFrame(frame, code, length);
  putU32(at, static_cast<std::uint32_t>(ranges.size()));
  at += 4;
  for (const Range& range : ranges) at = putRange(at, range);
  return at;
}

}  // namespace

void encodeRequest(Frame& frame, Request code) { startFrame(frame, code, 0); }

void encodeReadMemory(Frame& frame, const Range& range) {
  putRange(startFrame(frame, Request::ReadMemory, kRangeSize), range);
}

void encodeWriteMemory(Frame& frame, const Range& range, const unsigned char* data) {
  unsigned char* at = putRange(startFrame(frame, Request::WriteMemory, kRangeSize + std::uint64_t{range.size}), range);
  if (range.size != 0) std::memcpy(at, data, range.size);
}

void encodeReadMemBlock(Frame& frame, std::span<const Range> ranges) {
  putBlockTable(frame, Request::ReadMemBlock, ranges, 0);
}

void encodeWriteMemBlock(Frame& frame, std::span<const Range> ranges,
                         std::span<const unsigned char* const> data) {
  if (data.size() != ranges.size()) throw std::invalid_argument("one data pointer per range");
  std::uint64_t total = 0;
  for (const Range& range : ranges) total += range.size;
  unsigned char* at = putBlockTable(frame, Request::WriteMemBlock, ranges, total);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].size == 0) continue;
    std::memcpy(at, data[i], ranges[i].size);
    at += ranges[i].size;
  }
}

Header decodeHeader(const unsigned char* bytes) { return Header{bytes[0], getU32(bytes + 1)}; }

unsigned char* startResponse(Frame& frame, Response code, std::uint64_t length) {
  return startFrame(frame, static_cast<std::uint8_t>(code), length);
}

void encodeResponse(Frame& frame, Response code, std::span<const unsigned char> payload) {
  unsigned char* at = startResponse(frame, code, payload.size());
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
}

void encodeDeviceInfo(Frame& frame, std::string_view text) {
  unsigned char* at = startResponse(frame, Response::DeviceInfoData, std::uint64_t{text.size()} + 1);
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = 0;
}

void encodeProgramList(Frame& frame, std::span<const std::string> names) {
  std::uint64_t length = 4;
  for (const std::string& name : names) length += name.size() + 1;
  if (names.size() > kMaxLength) throw std::length_error("response too large");
  unsigned char* at = startResponse(frame, Response::ProgramList, length);
  putU32(at, static_cast<std::uint32_t>(names.size()));
  at += 4;
  for (const std::string& name : names) {
    std::memcpy(at, name.data(), name.size());
    at[name.size()] = 0;
    at += name.size() + 1;
  }
}

void encodeDeviceStatus(Frame& frame, std::uint32_t state) {
  putU32(startResponse(frame, Response::DeviceStatus, 4), state);
}

namespace {

bool readRange(ByteSource& source, Range& range) {
  return source.readU32(range.section) && source.readU32(range.offset) && source.readU32(range.size);
}

// The count and range table of a block request; false when the payload
// cannot hold the table the count announces.
bool readBlockTable(ByteSource& source, std::vector<Range>& ranges) {
  ranges.clear();
  std::uint32_t count = 0;
  if (!source.readU32(count) || count > source.remaining() / kRangeSize) return false;
  ranges.resize(count);
  for (Range& range : ranges) readRange(source, range);
  return true;
}

}  // namespace

bool decodeReadMemory(std::span<const unsigned char> payload, Range& range) {
  ByteSource source(payload);
  return payload.size() == kRangeSize && readRange(source, range);
}

bool decodeWriteMemory(std::span<const unsigned char> payload, Range& range,
                       std::span<const unsigned char>& data) {
  ByteSource source(payload);
  if (!readRange(source, range) || source.remaining() != range.size) return false;
  data = payload.subspan(kRangeSize);
  return true;
}

bool decodeReadMemBlock(std::span<const unsigned char> payload, std::vector<Range>& ranges) {
  ByteSource source(payload);
  return readBlockTable(source, ranges) && source.remaining() == 0;
}

bool decodeWriteMemBlock(std::span<const unsigned char> payload, std::vector<Range>& ranges,
                         std::span<const unsigned char>& data) {
  ByteSource source(payload);
  if (!readBlockTable(source, ranges)) return false;
  std::uint64_t total = 0;
  for (const Range& range : ranges) total += range.size;
  if (total != source.remaining()) return false;
  data = payload.subspan(payload.size() - source.remaining());
  return true;
}

bool ByteSource::readU32(std::uint32_t& value) {
  if (remaining() < 4) return false;
  value = getU32(data_ + pos_);
  pos_ += 4;
  return true;
}

std::string ByteSource::readString() {
  const unsigned char* begin = data_ + pos_;
  const unsigned char* end = data_ + size_;
  const unsigned char* zero = std::find(begin, end, 0);
  std::string text(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin));
  pos_ = static_cast<std::size_t>(zero - data_) + (zero == end ? 0 : 1);
  return text;
}

DeviceInfo decodeDeviceInfo(std::span<const unsigned char> payload) {
  ByteSource source(payload);
  const std::string text = source.readString();
  const std::size_t tab = text.find('\t');
  DeviceInfo info;
  info.name = text.substr(0, std::min(tab, kMaxDeviceName));
  if (tab != std::string::npos) {
    const std::size_t start = tab + 1;
    const std::size_t next = text.find('\t', start);
    const std::size_t length = (next == std::string::npos ? text.size() : next) - start;
    info.version = text.substr(start, std::min(length, kMaxDeviceVersion));
  }
  return info;
}

std::vector<std::string> decodeProgramList(std::span<const unsigned char> payload) {
  ByteSource source(payload);
  std::uint32_t count = 0;
  if (!source.readU32(count)) throw std::runtime_error("program list malformed");
  // Every name takes at least its zero byte, so a count above the bytes
  // that follow cannot be honest; refusing it keeps the list bounded.
  if (count > source.remaining()) throw std::runtime_error("program list malformed");
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) names.push_back(source.readString());
  return names;
}

bool decodeDeviceStatus(std::span<const unsigned char> payload, std::uint32_t& state) {
  ByteSource source(payload);
  return source.readU32(state);
}

}  // namespace kivo::ga::protocol
