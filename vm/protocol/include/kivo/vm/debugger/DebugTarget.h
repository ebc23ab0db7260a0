#pragma once

#include <kivo/vm/debugger/Protocol.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kivo::vm::debugger {

/// What the commands of a tool act on: a virtual machine and its debugger
/// execution context for the server, a stand-in in tests and fuzzing.
/// Called on the server's thread only.
class DebugTarget {
public:
  virtual ~DebugTarget() = default;

  virtual void clearBreakpoints() = 0;
  virtual void setBreakpoint(std::int32_t line, const std::string& function, const std::string& op1,
                             std::int32_t op, const std::string& op2) = 0;
  virtual void removeBreakpoint(std::int32_t line, const std::string& function) = 0;
  virtual void clearTracepoints() = 0;
  virtual void setTracepoint(std::int32_t line, const std::string& function, const std::string& op1,
                             std::int32_t op, const std::string& op2, const std::string& message,
                             std::int32_t cycle) = 0;
  virtual void removeTracepoint(std::int32_t line, const std::string& function) = 0;
  virtual void stepOver() = 0;
  virtual void stepInto() = 0;
  virtual void continueExecution() = 0;
  virtual void terminate() = 0;
  virtual std::string callStack() = 0;
  /// Exactly length bytes; zeros where the machine refuses the address.
  virtual std::vector<unsigned char> readMemory(std::uint64_t address, std::uint32_t length) = 0;
  /// Exactly length bytes at a linear address; zeros outside the sections.
  virtual std::vector<unsigned char> readMemoryByOffset(std::uint32_t offset, std::uint32_t length) = 0;
};

/// One message for the tool: bytes followed by zeroFill 0 bytes, so that
/// a large read of nothing needs no buffer of its size.
struct Outgoing {
  std::vector<unsigned char> bytes;
  std::uint64_t zeroFill = 0;

  std::uint64_t size() const { return bytes.size() + zeroFill; }
};

/// Memory reads up to this length are asked of the machine; a longer one
/// cannot lie inside any region of a controller's memory and is answered
/// with zeros without asking (or allocating).
inline constexpr std::uint32_t kMaxMemoryRead = 16u * 1024 * 1024;

/// Carries out one command on the target and hands its reply, if it has
/// one, to reply: the OK of a breakpoint or tracepoint command before the
/// command takes effect, the data message of a read after it. Reads longer
/// than maxRead are answered with zeros without asking the target.
/// Exceptions of the target pass through (after an OK already handed over).
void executeCommand(const Command& command, DebugTarget& target, const std::function<void(Outgoing)>& reply,
                    std::uint32_t maxRead = kMaxMemoryRead);

}  // namespace kivo::vm::debugger
