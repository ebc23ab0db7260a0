#include "image/ImageReader.h"

#include <algorithm>
#include <array>
#include <istream>
#include <stdexcept>

namespace kivo::vm {

namespace {

using Traits = std::char_traits<char>;

constexpr std::streamsize kChunk = 64 * 1024;

}  // namespace

ImageReader::ImageReader(std::istream& in) : in_(in), buf_(nullptr), part_("header") {
  const std::istream::sentry ready(in, true);
  if (ready) buf_ = in.rdbuf();
}

void ImageReader::truncated(const char* what) {
  try {
    in_.setstate(std::ios::eofbit | std::ios::failbit);
  } catch (...) {
    // A stream with exceptions enabled must not replace the text below.
  }
  throw std::runtime_error("unit image truncated: the stream ends in the " + part_ +
                           " while reading " + what);
}

void ImageReader::fixed(char* into, std::streamsize n, const char* what) {
  if (!buf_ || buf_->sgetn(into, n) != n) truncated(what);
}

std::uint8_t ImageReader::u8(const char* what) {
  if (!buf_) truncated(what);
  const Traits::int_type c = buf_->sbumpc();
  if (Traits::eq_int_type(c, Traits::eof())) truncated(what);
  return static_cast<std::uint8_t>(Traits::to_char_type(c));
}

std::uint32_t ImageReader::u32(const char* what) {
  std::array<unsigned char, 4> b;
  fixed(reinterpret_cast<char*>(b.data()), 4, what);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::uint64_t ImageReader::u64(const char* what) {
  std::array<unsigned char, 8> b;
  fixed(reinterpret_cast<char*>(b.data()), 8, what);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | b[static_cast<std::size_t>(i)];
  return value;
}

std::string ImageReader::cstr(const char* what) {
  if (!buf_) truncated(what);
  std::string text;
  for (;;) {
    const Traits::int_type c = buf_->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) truncated(what);
    const char ch = Traits::to_char_type(c);
    if (ch == '\0') return text;
    text.push_back(ch);
  }
}

void ImageReader::skipCstr(const char* what) {
  if (!buf_) truncated(what);
  for (;;) {
    const Traits::int_type c = buf_->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) truncated(what);
    if (Traits::to_char_type(c) == '\0') return;
  }
}

void ImageReader::skip(std::uint64_t n, const char* what) {
  std::array<char, 4096> scratch;
  while (n > 0) {
    const auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(n, scratch.size()));
    fixed(scratch.data(), step, what);
    n -= static_cast<std::uint64_t>(step);
  }
}

void ImageReader::bytes(std::vector<unsigned char>& out, std::uint32_t n, const char* what) {
  out.clear();
  if (n == 0) return;
  if (!buf_) truncated(what);
  // When the buffer already holds all of it (string streams, regular files)
  // one read is enough; otherwise grow with what has arrived.
  const std::streamsize available = buf_->in_avail();
  std::streamsize step = available >= static_cast<std::streamsize>(n) ? n : kChunk;
  std::size_t done = 0;
  while (done < n) {
    const auto want = std::min<std::size_t>(static_cast<std::size_t>(step), n - done);
    out.resize(done + want);
    fixed(reinterpret_cast<char*>(out.data() + done), static_cast<std::streamsize>(want), what);
    done += want;
    step = static_cast<std::streamsize>(std::max<std::size_t>(done, kChunk));
  }
}

}  // namespace kivo::vm
