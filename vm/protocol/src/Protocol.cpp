#include <kivo/vm/debugger/Protocol.h>

#include <stdexcept>

namespace kivo::vm::debugger {

bool isCommandCode(std::uint8_t code) {
  return code >= static_cast<std::uint8_t>(CommandCode::ClearBreakpoints) &&
         code <= static_cast<std::uint8_t>(CommandCode::ReadMemoryByOffset);
}

void putUint32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putInt32(std::vector<unsigned char>& out, std::int32_t value) {
  putUint32(out, static_cast<std::uint32_t>(value));
}

void putUint64(std::vector<unsigned char>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putString(std::vector<unsigned char>& out, const std::string& text) {
  const std::size_t end = text.find('\0');
  const std::size_t n = end == std::string::npos ? text.size() : end;
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(0);
}

namespace {

void putText(std::vector<unsigned char>& out, const std::string& text, const char* field) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string("debugger command: the ") + field + " holds a 0 byte");
  putString(out, text);
}

std::vector<unsigned char> single(MessageCode code) { return {static_cast<unsigned char>(code)}; }

}  // namespace

std::vector<unsigned char> encodeCommand(const Command& c) {
  std::vector<unsigned char> out;
  out.push_back(static_cast<unsigned char>(c.code));
  switch (c.code) {
    case CommandCode::SetBreakpoint:
      putInt32(out, c.line);
      putText(out, c.function, "function");
      putText(out, c.op1, "first operand");
      putInt32(out, c.op);
      putText(out, c.op2, "second operand");
      break;
    case CommandCode::SetTracepoint:
      putText(out, c.function, "function");
      putInt32(out, c.line);
      putText(out, c.op1, "first operand");
      putInt32(out, c.op);
      putText(out, c.op2, "second operand");
      putText(out, c.message, "message");
      putInt32(out, c.cycle);
      break;
    case CommandCode::RemoveBreakpoint:
    case CommandCode::RemoveTracepoint:
      putInt32(out, c.line);
      putText(out, c.function, "function");
      break;
    case CommandCode::ReadMemory:
      putUint64(out, c.address);
      putUint32(out, c.length);
      break;
    case CommandCode::ReadMemoryByRef:
    case CommandCode::ReadMemoryByOffset:
      putUint32(out, c.offset);
      putUint32(out, c.length);
      putText(out, c.name, "name");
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
  return out;
}

std::vector<unsigned char> encodeOk() { return single(MessageCode::Ok); }

std::vector<unsigned char> encodeTerminated() { return single(MessageCode::Terminated); }

std::vector<unsigned char> encodeStopped(std::int32_t line, const std::string& function) {
  std::vector<unsigned char> out = single(MessageCode::Stopped);
  out.reserve(6 + function.size());
  putInt32(out, line);
  putString(out, function);
  return out;
}

std::vector<unsigned char> encodeMessage(const std::string& text) {
  std::vector<unsigned char> out = single(MessageCode::Message);
  out.reserve(2 + text.size());
  putString(out, text);
  return out;
}

std::vector<unsigned char> encodeCallStack(const std::string& text) {
  std::vector<unsigned char> out = single(MessageCode::Data);
  out.reserve(2 + text.size());
  putString(out, text);
  return out;
}

std::vector<unsigned char> encodeMemory(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out;
  out.reserve(1 + bytes.size());
  out.push_back(static_cast<unsigned char>(MessageCode::Data));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace kivo::vm::debugger
