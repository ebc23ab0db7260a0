#pragma once

#include <kivo/vm/debugger/ByteSource.h>
#include <kivo/vm/debugger/Protocol.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::vm::debugger {

/// Reads the arguments of the command whose code byte has just been read,
/// each field completely, in the order of the format. An unknown code takes
/// no argument and gives nullopt. Throws ProtocolError when the stream ends
/// inside the arguments or a text is longer than kMaxCommandString; what
/// the source throws passes through.
std::optional<Command> decodeArguments(std::uint8_t code, ByteSource& in);

/// Bytes up to the next 0 byte (which is consumed and not returned).
/// Throws ProtocolError at end of stream or when more than maxLength bytes
/// come before the 0 byte.
std::string readString(ByteSource& in, std::size_t maxLength);

std::int32_t readInt32(ByteSource& in);
std::uint32_t readUint32(ByteSource& in);
std::uint64_t readUint64(ByteSource& in);

/// What the tool expects of the next data message (code 15): the server
/// does not say, the tool knows it from the command it sent.
struct DataExpectation {
  enum Kind { None, CallStack, Memory } kind = None;
  std::uint32_t length = 0;
};

/// One message of the server as the tool reads it.
struct ServerMessage {
  MessageCode code = MessageCode::Ok;
  std::int32_t line = 0;            // Stopped
  std::string text;                 // Stopped: function; Message: text; Data: call stack
  std::vector<unsigned char> data;  // Data: memory bytes

  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

/// Reads the next message of the server. nullopt when the stream ends
/// cleanly before a code. A data message without an expectation, an unknown
/// code or a truncated message throws ProtocolError. Texts longer than
/// maxText throw as well.
std::optional<ServerMessage> decodeServerMessage(ByteSource& in, const DataExpectation& expect,
                                                 std::size_t maxText);

}  // namespace kivo::vm::debugger
