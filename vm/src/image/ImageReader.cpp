#include "image/ImageReader.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <stdexcept>

namespace kivo::vm {

namespace {

constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

using Traits = std::char_traits<char>;

}  // namespace

ImageReader::ImageReader(std::istream& in) : in_(in), window_(16), part_("header") {
  cur_ = end_ = window_.data();
  const std::istream::sentry ready(in, true);
  if (!ready) return;
  buf_ = in.rdbuf();
  const auto failed = std::streambuf::pos_type(std::streambuf::off_type(-1));
  readAhead_ = buf_->pubseekoff(0, std::ios::cur, std::ios::in) != failed;
  if (readAhead_) {
    window_.resize(kWindow);
    cur_ = end_ = window_.data();
  }
}

ImageReader::~ImageReader() {
  // After a failed load the position does not matter; the stream is failed.
  if (readAhead_ && cur_ != end_) {
    buf_->pubseekoff(-(end_ - cur_), std::ios::cur, std::ios::in);
  }
}

void ImageReader::finish() {
  if (!readAhead_ || cur_ == end_) return;
  const auto failed = std::streambuf::pos_type(std::streambuf::off_type(-1));
  const auto back = -(end_ - cur_);
  cur_ = end_;
  if (buf_->pubseekoff(back, std::ios::cur, std::ios::in) == failed) {
    in_.setstate(std::ios::failbit);
    throw std::runtime_error("unit image: cannot return the bytes read after the image");
  }
}

void ImageReader::truncated(const char* what) {
  cur_ = end_;  // nothing read here belongs to the stream any more
  try {
    in_.setstate(std::ios::eofbit | std::ios::failbit);
  } catch (...) {
    // A stream with exceptions enabled must not replace the text below.
  }
  throw std::runtime_error("unit image truncated: the stream ends in the " + part_ +
                           " while reading " + what);
}

bool ImageReader::refill(std::size_t wanted) {
  if (!buf_) return false;
  const std::size_t kept = static_cast<std::size_t>(end_ - cur_);
  std::memmove(window_.data(), cur_, kept);
  cur_ = window_.data();
  end_ = cur_ + kept;
  // Without read-ahead take only what the field needs.
  const std::size_t room = window_.size() - kept;
  const std::size_t ask = readAhead_ ? room : std::min(room, wanted);
  const std::streamsize got = buf_->sgetn(window_.data() + kept, static_cast<std::streamsize>(ask));
  if (got <= 0) return false;
  end_ += got;
  return true;
}

void ImageReader::need(std::size_t n, const char* what) {
  while (static_cast<std::size_t>(end_ - cur_) < n) {
    if (!refill(n - static_cast<std::size_t>(end_ - cur_))) truncated(what);
  }
}

std::string ImageReader::cstrAcross(const char* what) {
  std::string text;
  for (;;) {
    const auto* nul = static_cast<const char*>(std::memchr(cur_, '\0', end_ - cur_));
    if (nul) {
      text.append(cur_, nul);
      cur_ = nul + 1;
      return text;
    }
    text.append(cur_, end_);
    cur_ = end_;
    if (!refill(1)) truncated(what);
  }
}

void ImageReader::skipCstrAcross(const char* what) {
  for (;;) {
    const auto* nul = static_cast<const char*>(std::memchr(cur_, '\0', end_ - cur_));
    if (nul) {
      cur_ = nul + 1;
      return;
    }
    cur_ = end_;
    if (!refill(1)) truncated(what);
  }
}

void ImageReader::skipAcross(std::uint64_t n, const char* what) {
  for (;;) {
    const auto step = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - cur_)));
    cur_ += step;
    n -= step;
    if (n == 0) return;
    if (!refill(static_cast<std::size_t>(std::min<std::uint64_t>(n, window_.size())))) {
      truncated(what);
    }
  }
}

void ImageReader::bytes(std::vector<unsigned char>& out, std::uint32_t n, const char* what) {
  out.clear();
  if (n == 0) return;
  // What the window holds first, then straight from the stream, growing the
  // block only with what has arrived.
  std::size_t done = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - cur_));
  out.assign(cur_, cur_ + done);
  cur_ += done;
  if (done == n) return;
  if (!buf_) truncated(what);
  const std::streamsize available = buf_->in_avail();
  std::size_t step = available >= static_cast<std::streamsize>(n - done)
                         ? n - done
                         : std::max<std::size_t>(done, kChunk);
  while (done < n) {
    const std::size_t want = std::min<std::size_t>(step, n - done);
    out.resize(done + want);
    const std::streamsize got = buf_->sgetn(reinterpret_cast<char*>(out.data() + done),
                                            static_cast<std::streamsize>(want));
    if (got != static_cast<std::streamsize>(want)) truncated(what);
    done += want;
    step = std::max<std::size_t>(done, kChunk);
  }
}

}  // namespace kivo::vm
