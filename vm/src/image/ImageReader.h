#pragma once

#include <cstdint>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace kivo::vm {

// Little-endian fields of a unit image, read straight from the stream's
// buffer so that nothing beyond the last field is consumed. Every read
// either succeeds completely or throws std::runtime_error naming the field
// and the part of the image being read, after marking the stream failed.
class ImageReader {
public:
  explicit ImageReader(std::istream& in);

  // Names the part of the image that the following fields belong to, for
  // error texts.
  void setPart(std::string part) { part_ = std::move(part); }

  std::uint8_t u8(const char* what);
  std::uint32_t u32(const char* what);
  std::uint64_t u64(const char* what);
  std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
  std::string cstr(const char* what);
  void skipCstr(const char* what);
  void skip(std::uint64_t n, const char* what);
  // Replaces out with the next n bytes. Grows it only as data arrives, so
  // a length that the stream cannot back costs no memory.
  void bytes(std::vector<unsigned char>& out, std::uint32_t n, const char* what);

private:
  void fixed(char* into, std::streamsize n, const char* what);
  [[noreturn]] void truncated(const char* what);

  std::istream& in_;
  std::streambuf* buf_;
  std::string part_;
};

}  // namespace kivo::vm
