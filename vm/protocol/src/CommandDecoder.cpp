#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/MemorySource.h>

#include <algorithm>
#include <cstring>

namespace kivo::vm::debugger {

std::size_t MemorySource::readSome(unsigned char* buf, std::size_t n) {
  const std::size_t count = std::min(n, size_ - pos_);
  if (count != 0) std::memcpy(buf, data_ + pos_, count);
  pos_ += count;
  return count;
}

void readExactly(ByteSource& in, unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t got = in.readSome(buf + done, n - done);
    if (got == 0) throw ProtocolError("debugger connection: stream ended inside a message");
    done += got;
  }
}

std::uint32_t readUint32(ByteSource& in) {
  unsigned char b[4];
  readExactly(in, b, sizeof b);
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}

std::int32_t readInt32(ByteSource& in) { return static_cast<std::int32_t>(readUint32(in)); }

std::uint64_t readUint64(ByteSource& in) {
  unsigned char b[8];
  readExactly(in, b, sizeof b);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}

std::string readString(ByteSource& in, std::size_t maxLength) {
  std::string text;
  for (;;) {
    unsigned char c;
    readExactly(in, &c, 1);
    if (c == 0) return text;
    if (text.size() == maxLength)
      throw ProtocolError("debugger connection: text longer than " + std::to_string(maxLength) + " bytes");
    text.push_back(static_cast<char>(c));
  }
}

std::optional<Command> decodeArguments(std::uint8_t code, ByteSource& in) {
  if (!isCommandCode(code)) return std::nullopt;
  Command c;
  c.code = static_cast<CommandCode>(code);
  const auto text = [&in] { return readString(in, kMaxCommandString); };
  switch (c.code) {
    case CommandCode::SetBreakpoint:
      c.line = readInt32(in);
      c.function = text();
      c.op1 = text();
      c.op = readInt32(in);
      c.op2 = text();
      break;
    case CommandCode::SetTracepoint:
      c.function = text();
      c.line = readInt32(in);
      c.op1 = text();
      c.op = readInt32(in);
      c.op2 = text();
      c.message = text();
      c.cycle = readInt32(in);
      break;
    case CommandCode::RemoveBreakpoint:
    case CommandCode::RemoveTracepoint:
      c.line = readInt32(in);
      c.function = text();
      break;
    case CommandCode::ReadMemory:
      c.address = readUint64(in);
      c.length = readUint32(in);
      break;
    case CommandCode::ReadMemoryByRef:
    case CommandCode::ReadMemoryByOffset:
      c.offset = readUint32(in);
      c.length = readUint32(in);
      c.name = text();
      break;
    case CommandCode::ClearBreakpoints:
    case CommandCode::ClearTracepoints:
    case CommandCode::StepOver:
    case CommandCode::StepInto:
    case CommandCode::GetCallStack:
    case CommandCode::Continue:
    case CommandCode::Terminate:
      break;
  }
  return c;
}

std::optional<ServerMessage> decodeServerMessage(ByteSource& in, const DataExpectation& expect,
                                                 std::size_t maxText) {
  unsigned char code;
  if (in.readSome(&code, 1) == 0) return std::nullopt;
  ServerMessage m;
  switch (code) {
    case static_cast<unsigned char>(MessageCode::Stopped):
      m.code = MessageCode::Stopped;
      m.line = readInt32(in);
      m.text = readString(in, maxText);
      return m;
    case static_cast<unsigned char>(MessageCode::Terminated):
      m.code = MessageCode::Terminated;
      return m;
    case static_cast<unsigned char>(MessageCode::Message):
      m.code = MessageCode::Message;
      m.text = readString(in, maxText);
      return m;
    case static_cast<unsigned char>(MessageCode::Ok):
      m.code = MessageCode::Ok;
      return m;
    case static_cast<unsigned char>(MessageCode::Data):
      m.code = MessageCode::Data;
      if (expect.kind == DataExpectation::CallStack) {
        m.text = readString(in, maxText);
      } else if (expect.kind == DataExpectation::Memory) {
        m.data.resize(expect.length);
        readExactly(in, m.data.data(), m.data.size());
      } else {
        throw ProtocolError("debugger connection: data message without a request");
      }
      return m;
    default:
      throw ProtocolError("debugger connection: unknown message code " + std::to_string(code));
  }
}

}  // namespace kivo::vm::debugger
