#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace kivo::vm {

// Little-endian fields of a unit image. Every read either succeeds
// completely or throws std::runtime_error naming the field and the part of
// the image being read, after marking the stream failed.
//
// From a seekable stream the reader reads ahead in blocks and, in finish(),
// seeks back over what it did not use; from any other stream (a socket, a
// pipe) it takes exactly the bytes of each field. Either way the stream
// ends up just after the last field read.
class ImageReader {
public:
  explicit ImageReader(std::istream& in);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Names the part of the image that the following fields belong to, for
  // error texts.
  void setPart(std::string part) { part_ = std::move(part); }

  std::uint8_t u8(const char* what) {
    if (cur_ == end_) need(1, what);
    return static_cast<std::uint8_t>(*cur_++);
  }
  std::uint32_t u32(const char* what) {
    if (end_ - cur_ < 4) need(4, what);
    const auto* b = reinterpret_cast<const unsigned char*>(cur_);
    cur_ += 4;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
  }
  std::uint64_t u64(const char* what) {
    const std::uint64_t low = u32(what);
    return low | std::uint64_t{u32(what)} << 32;
  }
  std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
  // The common cases inline: a text or a skip that lies inside the window.
  std::string cstr(const char* what) {
    if (cur_ != end_ && *cur_ == '\0') {
      ++cur_;
      return {};
    }
    if (const char* nul = findNul()) {
      std::string text(cur_, nul);
      cur_ = nul + 1;
      return text;
    }
    return cstrAcross(what);
  }
  void skipCstr(const char* what) {
    if (const char* nul = findNul()) {
      cur_ = nul + 1;
      return;
    }
    skipCstrAcross(what);
  }
  void skip(std::uint64_t n, const char* what) {
    if (n <= static_cast<std::uint64_t>(end_ - cur_)) {
      cur_ += n;
      return;
    }
    skipAcross(n, what);
  }
  // Replaces out with the next n bytes. Grows it only as data arrives, so
  // a length that the stream cannot back costs no memory.
  void bytes(std::vector<unsigned char>& out, std::uint32_t n, const char* what);

  // How many of the next bytes are read already; a count of records can
  // be trusted no further than these bytes reach.
  std::size_t buffered() const { return static_cast<std::size_t>(end_ - cur_); }

  // Returns the bytes read ahead to the stream; call after the last field.
  void finish();

private:
  const char* findNul() const {
    if (cur_ == end_) return nullptr;
    return static_cast<const char*>(std::memchr(cur_, '\0', static_cast<std::size_t>(end_ - cur_)));
  }
  // The same, for what reaches past the window.
  std::string cstrAcross(const char* what);
  void skipCstrAcross(const char* what);
  void skipAcross(std::uint64_t n, const char* what);
  // Makes at least n (at most kWindow) bytes available at cur_.
  void need(std::size_t n, const char* what);
  // Reads more into the window; false at the end of the stream.
  bool refill(std::size_t wanted);
  [[noreturn]] void truncated(const char* what);

  std::istream& in_;
  std::streambuf* buf_ = nullptr;
  bool readAhead_ = false;
  std::vector<char> window_;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  std::string part_;
};

}  // namespace kivo::vm
