#include <kivo/vm/debugger/DebugTarget.h>

#include <utility>

namespace kivo::vm::debugger {

namespace {

Outgoing memoryReply(std::vector<unsigned char> bytes, std::uint32_t length) {
  // The tool counts on exactly the length it asked for.
  bytes.resize(length);
  return Outgoing{encodeMemory(bytes), 0};
}

Outgoing zeros(std::uint32_t length) {
  return Outgoing{{static_cast<unsigned char>(MessageCode::Data)}, length};
}

Outgoing readAt(DebugTarget& target, std::uint64_t address, std::uint32_t length, std::uint32_t maxRead) {
  if (length > maxRead) return zeros(length);
  return memoryReply(target.readMemory(address, length), length);
}

}  // namespace

void executeCommand(const Command& c, DebugTarget& target, const std::function<void(Outgoing)>& reply,
                    std::uint32_t maxRead) {
  const auto ok = [&reply] { reply(Outgoing{encodeOk(), 0}); };
  switch (c.code) {
    case CommandCode::ClearBreakpoints:
      ok();
      target.clearBreakpoints();
      break;
    case CommandCode::SetBreakpoint:
      ok();
      target.setBreakpoint(c.line, c.function, c.op1, c.op, c.op2);
      break;
    case CommandCode::RemoveBreakpoint:
      ok();
      target.removeBreakpoint(c.line, c.function);
      break;
    case CommandCode::ClearTracepoints:
      ok();
      target.clearTracepoints();
      break;
    case CommandCode::SetTracepoint:
      ok();
      target.setTracepoint(c.line, c.function, c.op1, c.op, c.op2, c.message, c.cycle);
      break;
    case CommandCode::RemoveTracepoint:
      ok();
      target.removeTracepoint(c.line, c.function);
      break;
    case CommandCode::StepOver:
      target.stepOver();
      break;
    case CommandCode::StepInto:
      target.stepInto();
      break;
    case CommandCode::Continue:
      target.continueExecution();
      break;
    case CommandCode::Terminate:
      target.terminate();
      break;
    case CommandCode::GetCallStack:
      reply(Outgoing{encodeCallStack(target.callStack()), 0});
      break;
    case CommandCode::ReadMemory:
      reply(readAt(target, c.address, c.length, maxRead));
      break;
    case CommandCode::ReadMemoryByRef: {
      if (c.length == 0) {
        reply(zeros(0));
        break;
      }
      std::vector<unsigned char> ref = target.readMemoryByOffset(c.offset, 8);
      ref.resize(8);
      std::uint64_t address = 0;
      for (int i = 7; i >= 0; --i) address = (address << 8) | ref[static_cast<std::size_t>(i)];
      reply(address == 0 ? zeros(c.length) : readAt(target, address, c.length, maxRead));
      break;
    }
    case CommandCode::ReadMemoryByOffset:
      if (c.length > maxRead)
        reply(zeros(c.length));
      else
        reply(memoryReply(target.readMemoryByOffset(c.offset, c.length), c.length));
      break;
  }
}

}  // namespace kivo::vm::debugger
