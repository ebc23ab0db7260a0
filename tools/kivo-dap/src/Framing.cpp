#include <kivo/dap/Framing.h>

#include <cctype>
#include <charconv>

namespace kivo::dap {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Whether a header without its end yet can still end within the bound:
/// past the bound that needs a tail that begins at or before the bound and
/// begins the empty line too, as the rest may complete it.
bool headerCanStillEnd(std::string_view buffer) {
  if (buffer.size() <= kMaxHeaderBytes) return true;
  constexpr std::string_view kEnd = "\r\n\r\n";
  for (std::size_t p = buffer.size() - (kEnd.size() - 1); p <= kMaxHeaderBytes; ++p)
    if (kEnd.starts_with(buffer.substr(p))) return true;
  return false;
}

}  // namespace

std::optional<std::string> FrameReader::next() {
  const std::size_t end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (!headerCanStillEnd(buffer_)) throw FramingError("message header longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    return std::nullopt;
  }
  if (end > kMaxHeaderBytes) throw FramingError("message header longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
  std::optional<std::size_t> length;
  std::string_view header(buffer_.data(), end);
  while (!header.empty()) {
    const std::size_t eol = header.find("\r\n");
    const std::string_view line = header.substr(0, eol);
    header = eol == std::string_view::npos ? std::string_view{} : header.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw FramingError("header line without a colon: " + std::string(line.substr(0, 80)));
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (!equalsIgnoreCase(name, "Content-Length")) continue;
    if (length) throw FramingError("more than one Content-Length");
    std::size_t n = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc{} || p != value.data() + value.size())
      throw FramingError("Content-Length is not a number: " + std::string(value.substr(0, 40)));
    if (n > maxBody_) throw FramingError("message body of " + std::to_string(n) + " bytes is longer than " + std::to_string(maxBody_));
    length = n;
  }
  if (!length) throw FramingError("message header without Content-Length");
  const std::size_t start = end + 4;
  if (buffer_.size() - start < *length) return std::nullopt;
  std::string body = buffer_.substr(start, *length);
  buffer_.erase(0, start + *length);
  return body;
}

std::string encodeFrame(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace kivo::dap
