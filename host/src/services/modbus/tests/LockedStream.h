#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace kivo::host::modbus::test {

/// An output stream that one thread writes while another reads what it
/// holds so far: the host prints messages on its thread, a test waits for
/// them on another.
class LockedStream : public std::ostream {
public:
  LockedStream() : std::ostream(&buffer_) {}
  std::string str() const {
    std::lock_guard guard(buffer_.mutex);
    return buffer_.text;
  }

private:
  struct Buffer : std::streambuf {
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::lock_guard guard(mutex);
      text += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard guard(mutex);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
    mutable std::mutex mutex;
    std::string text;
  };
  Buffer buffer_;
};

}  // namespace kivo::host::modbus::test
