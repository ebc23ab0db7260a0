#pragma once

// The byte format of the debugger connection, both directions. There is no
// framing: each message starts with a one-byte code that decides what
// follows. Integers are little-endian; texts end with a 0 byte and carry no
// length. Messages of the server that nothing asked for (stopped,
// terminated, and the texts of code 102: the host's messages, tracepoint
// texts, and the notices of an application change, see ChangeNotice.h) may
// come at any time, also between a command and its reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm::debugger {

/// Commands from the engineering tool to the server.
enum class CommandCode : std::uint8_t {
  ClearBreakpoints = 1,
  SetBreakpoint = 2,
  RemoveBreakpoint = 3,
  ClearTracepoints = 4,
  SetTracepoint = 5,
  RemoveTracepoint = 6,
  StepOver = 7,
  StepInto = 8,
  GetCallStack = 9,
  Continue = 10,
  Terminate = 11,
  ReadMemory = 12,
  ReadMemoryByRef = 13,
  ReadMemoryByOffset = 14,
};

/// Messages from the server to the tool.
enum class MessageCode : std::uint8_t {
  Data = 15,
  Stopped = 100,
  Terminated = 101,
  Message = 102,
  Ok = 103,
};

/// Condition operators of breakpoints and tracepoints.
enum class Operator : std::int32_t {
  Equal = 0,
  NotEqual = 1,
  Greater = 2,
  Less = 3,
  GreaterOrEqual = 4,
  LessOrEqual = 5,
};

/// The longest text the server takes in a command; a longer one ends the
/// connection rather than growing a buffer without bound.
inline constexpr std::size_t kMaxCommandString = 64 * 1024;

/// True for the codes 1 to 14.
bool isCommandCode(std::uint8_t code);

/// One decoded command. Only the fields of its code carry meaning; the
/// others keep their defaults, so two commands compare equal exactly when
/// they would be encoded alike.
struct Command {
  CommandCode code = CommandCode::ClearBreakpoints;
  std::int32_t line = 0;
  std::string function;
  std::string op1;
  std::int32_t op = 0;
  std::string op2;
  std::string message;
  std::int32_t cycle = 0;
  std::uint64_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::string name;

  friend bool operator==(const Command&, const Command&) = default;
};

/// The bytes of a command as the tool sends it. Throws std::invalid_argument
/// when a text holds a 0 byte, which the format cannot carry.
std::vector<unsigned char> encodeCommand(const Command& command);

// Messages of the server, each complete.
std::vector<unsigned char> encodeOk();
std::vector<unsigned char> encodeTerminated();
/// 100, line, function, 0.
std::vector<unsigned char> encodeStopped(std::int32_t line, const std::string& function);
/// 102, text, 0. A 0 byte inside the text would end it early on the wire,
/// so the text is cut there.
std::vector<unsigned char> encodeMessage(const std::string& text);
/// 15 and the call-stack text, 0 (cut at an inner 0 byte as above).
std::vector<unsigned char> encodeCallStack(const std::string& text);
/// 15 and the bytes; the length is not sent.
std::vector<unsigned char> encodeMemory(const std::vector<unsigned char>& bytes);

/// Little-endian field writers, shared by the encoders.
void putInt32(std::vector<unsigned char>& out, std::int32_t value);
void putUint32(std::vector<unsigned char>& out, std::uint32_t value);
void putUint64(std::vector<unsigned char>& out, std::uint64_t value);
/// The text up to its first 0 byte, then one 0 byte.
void putString(std::vector<unsigned char>& out, const std::string& text);

}  // namespace kivo::vm::debugger
