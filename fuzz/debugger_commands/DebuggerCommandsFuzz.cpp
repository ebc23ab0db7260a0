// Feeds arbitrary bytes to the command decoder as one tool connection
// would, and carries every decoded command out on a stand-in machine the
// way the server does. A malformed stream may only end the connection
// (ProtocolError); every reply must have the size the tool counts on.
#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/DebugTarget.h>
#include <kivo/vm/debugger/MemorySource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm::debugger;

struct Point {
  std::int32_t line;
  std::string function;
};

/// A machine with three small memories at their real addresses, a stack
/// frame whose first 8 bytes refer to the global memory, and point lists.
class MockMachine final : public DebugTarget {
public:
  MockMachine() : stack_(256), global_(64), persist_(32) {
    for (std::size_t i = 0; i < global_.size(); ++i) global_[i] = static_cast<unsigned char>(i);
    const auto ref = reinterpret_cast<std::uintptr_t>(global_.data());
    std::memcpy(stack_.data(), &ref, sizeof ref);
  }

  void clearBreakpoints() override { breakpoints_.clear(); }
  void setBreakpoint(std::int32_t line, const std::string& function, const std::string&, std::int32_t,
                     const std::string&) override {
    breakpoints_.push_back({line, function.substr(0, function.find('.'))});
  }
  void removeBreakpoint(std::int32_t line, const std::string& function) override { remove(breakpoints_, line, function); }
  void clearTracepoints() override { tracepoints_.clear(); }
  void setTracepoint(std::int32_t line, const std::string& function, const std::string&, std::int32_t,
                     const std::string&, const std::string&, std::int32_t) override {
    tracepoints_.push_back({line, function.substr(0, function.find('.'))});
  }
  void removeTracepoint(std::int32_t line, const std::string& function) override { remove(tracepoints_, line, function); }
  void stepOver() override { mode_ = 2; }
  void stepInto() override { mode_ = 3; }
  void continueExecution() override { mode_ = 0; }
  void terminate() override { mode_ = 1; }
  std::string callStack() override { return "Main;0\nFB1;" + std::to_string(mode_) + "\n"; }

  std::vector<unsigned char> readMemory(std::uint64_t address, std::uint32_t length) override {
    std::vector<unsigned char> out(length);
    for (const auto* region : {&stack_, &global_, &persist_}) {
      const auto start = reinterpret_cast<std::uintptr_t>(region->data());
      if (address >= start && address - start <= region->size() && length <= region->size() - (address - start)) {
        std::copy_n(region->data() + (address - start), length, out.begin());
        break;
      }
    }
    return out;
  }

  std::vector<unsigned char> readMemoryByOffset(std::uint32_t offset, std::uint32_t length) override {
    std::vector<unsigned char> out(length);
    const std::vector<unsigned char>* region = &stack_;
    std::uint32_t at = offset;
    if (offset >= 3221225470u) {
      region = &persist_;
      at = offset - 3221225470u;
    } else if (offset >= 2147483647u) {
      region = &global_;
      at = offset - 2147483647u;
    }
    if (at <= region->size() && length <= region->size() - at) std::copy_n(region->data() + at, length, out.begin());
    return out;
  }

private:
  static void remove(std::vector<Point>& list, std::int32_t line, const std::string& function) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const Point& p) { return p.line == line && p.function == function; });
    if (it != list.end()) list.erase(it);
  }

  std::vector<unsigned char> stack_, global_, persist_;
  std::vector<Point> breakpoints_, tracepoints_;
  int mode_ = 0;
};

// Longer reads take the zero-fill path without asking the machine; a
// small limit keeps each input fast while covering both paths.
constexpr std::uint32_t kMaxRead = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

// The size and shape of the replies that one command produced.
void checkReplies(const Command& c, const std::vector<Outgoing>& replies) {
  const auto code = static_cast<int>(c.code);
  if (code <= 6) {
    check(replies.size() == 1 && replies[0].bytes == encodeOk() && replies[0].zeroFill == 0);
  } else if (c.code == CommandCode::GetCallStack) {
    check(replies.size() == 1 && replies[0].zeroFill == 0);
    const auto& b = replies[0].bytes;
    check(b.size() >= 2 && b.front() == 15 && b.back() == 0);
    check(std::find(b.begin() + 1, b.end() - 1, 0) == b.end() - 1);
  } else if (code >= 12) {
    check(replies.size() == 1 && !replies[0].bytes.empty() && replies[0].bytes[0] == 15);
    check(replies[0].size() == 1u + std::uint64_t{c.length});
    // The machine is asked only for what it can hold.
    check(c.length <= kMaxRead || replies[0].bytes.size() == 1);
  } else {
    check(replies.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MockMachine machine;
  MemorySource in(data, size);
  std::vector<Outgoing> replies;
  const auto collect = [&replies](Outgoing o) { replies.push_back(std::move(o)); };
  for (;;) {
    unsigned char code = 0;
    if (in.readSome(&code, 1) == 0) break;
    std::optional<Command> command;
    try {
      command = decodeArguments(code, in);
    } catch (const ProtocolError&) {
      break;  // the server closes such a connection
    }
    if (!command) continue;
    check(encodeCommand(*command).size() <= size);
    replies.clear();
    executeCommand(*command, machine, collect, kMaxRead);
    checkReplies(*command, replies);
  }
  return 0;
}
