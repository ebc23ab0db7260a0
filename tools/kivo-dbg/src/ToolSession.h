#pragma once

#include "ToolCommand.h"

#include <kivo/dbg/ConnectionLost.h>
#include <kivo/dbg/ReplyDecoder.h>
#include <kivo/vm/debugger/ByteSource.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::dbg {

/// A blocking TCP connection to the debugger server with its own read
/// buffer. Reads wait at most the time-out, then throw ConnectionLost.
class Connection final : public vm::debugger::ByteSource {
public:
  /// Throws ConnectionLost when no address of the host takes it.
  Connection(const std::string& host, std::uint16_t port, int timeoutMs);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  void send(const std::vector<unsigned char>& bytes);
  /// True when a byte is buffered or arrives within ms (-1: no limit).
  bool waitReadable(int ms);
  std::size_t readSome(unsigned char* buf, std::size_t n) override;

private:
  int fd_ = -1;
  int timeoutMs_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
};

/// Runs tool commands over a connection and prints what the server sends:
/// events as they arrive ("stopped at Main:12", "message: ...",
/// "terminated"), replies as text and hex dumps.
class ToolSession {
public:
  ToolSession(Connection& connection, std::ostream& out, int replyTimeoutMs);

  /// Carries out one command. False when it failed (the reason is in
  /// error()); throws ConnectionLost when the connection cannot go on.
  bool run(const ToolCommand& command);
  /// Prints the messages that have arrived, without waiting.
  void poll();
  /// Waits until the program stops, or has stopped since it was last
  /// resumed; false after the seconds have passed.
  bool waitStop(double seconds);
  const std::string& error() const { return error_; }

private:
  Connection& connection_;
  std::ostream& out_;
  int replyTimeoutMs_;
  ReplyDecoder replies_;
  std::string error_;
};

}  // namespace kivo::dbg
