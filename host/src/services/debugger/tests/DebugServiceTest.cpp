// A tool connected to the debugger of a program across an application
// change: the connection stays, a breakpoint on a statement the new code
// still has stays and stops it, one on a line that went is dropped.
#include "DebugService.h"

#include <kivo/host/Controller.h>
#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/VirtualMachine.h>
#include <kivo/vm/debugger/Protocol.h>

#include <Pt/System/MainLoop.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kivo::host::Controller;
using kivo::host::ControllerOptions;
using kivo::host::DebugService;
using kivo::vm::debugger::Command;
using kivo::vm::debugger::CommandCode;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

template <class Pred>
bool eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

/// A tool's connection, over loopback.
class Tool {
public:
  explicit Tool(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Tool() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Command& command) {
    const auto bytes = kivo::vm::debugger::encodeCommand(command);
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  /// The bytes that came within the time; empty on a quiet or closed connection.
  std::vector<unsigned char> receive(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    std::vector<unsigned char> bytes(4096);
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return {};
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

Command breakpoint(std::int32_t line, const std::string& op1 = {}, std::int32_t op = 0, const std::string& op2 = {}) {
  Command c;
  c.code = CommandCode::SetBreakpoint;
  c.line = line;
  c.function = "Main";
  c.op1 = op1;
  c.op = op;
  c.op2 = op2;
  return c;
}

TEST(DebugServiceTest, AToolStaysConnectedAcrossAChangeAndKeepsTheBreakpointsThatStillHaveAStatement) {
  ControllerOptions options;
  options.image = KIVO_CHANGE_BEFORE;
  options.period = 1ms;
  std::ostringstream out, err;
  Controller host(options, out, err);
  host.load();
  host.addService(std::make_unique<DebugService>(Pt::Net::Endpoint("127.0.0.1", 0)));
  host.start();
  std::smatch port;
  const std::string printed = out.str();
  ASSERT_TRUE(std::regex_search(printed, port, std::regex("debugger of program Main on port (\\d+)"))) << printed;
  kivo::vm::DebuggerContext& context = *host.programs().front()->machine().context();
  std::string refusal, failure;
  std::thread driver([&] {
    Tool tool(std::stoi(port[1]));
    ASSERT_TRUE(tool.connected());
    // Both wait for a variable only the new code has. Line 57 is a
    // statement of both versions of Main, line 74 of the old one only.
    tool.send(breakpoint(57, "Main.edits", kivo::vm::BreakPoint::kGreater, "0"));
    tool.send(breakpoint(74, "Main.edits", kivo::vm::BreakPoint::kGreater, "0"));
    ASSERT_TRUE(eventually([&] { return context.breakpoints().size() == 2; }));
    // Each command is answered with an Ok.
    std::vector<unsigned char> answers;
    while (answers.size() < 2) {
      const auto more = tool.receive(10s);
      ASSERT_FALSE(more.empty());
      answers.insert(answers.end(), more.begin(), more.end());
    }
    EXPECT_EQ(answers, std::vector<unsigned char>(2, static_cast<unsigned char>(kivo::vm::debugger::MessageCode::Ok)));
    const auto changeTo = [&](const char* image, std::string& what) {
      std::atomic<bool> done{false};
      host.loop().post([&] {
        try {
          kivo::host::ApplicationChange change;
          change.image = image;
          host.changeApplication(change);
        } catch (const std::exception& e) {
          what = e.what();
        }
        done = true;
      });
      while (!done) std::this_thread::sleep_for(1ms);
    };
    changeTo(KIVO_CHANGE_AFTER, failure);
    // The kept breakpoint stops the new code; the tool hears of it.
    ASSERT_TRUE(eventually([&] { return context.isStopped(); }));
    const auto stopped = tool.receive(10s);
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.front(), static_cast<unsigned char>(kivo::vm::debugger::MessageCode::Stopped));
    ASSERT_EQ(context.breakpoints().size(), 1u);
    EXPECT_EQ(context.breakpoints().front().line(), 57);
    // No change while it stands there.
    changeTo(KIVO_CHANGE_BEFORE, refusal);
    Command remove;
    remove.code = CommandCode::RemoveBreakpoint;
    remove.line = 57;
    remove.function = "Main";
    tool.send(remove);
    Command go;
    go.code = CommandCode::Continue;
    tool.send(go);
    const auto before = host.programs().front()->cycles();
    EXPECT_TRUE(eventually([&] { return host.programs().front()->cycles() > before + 5; }));
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0) << err.str();
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_THAT(refusal, HasSubstr("program Main stands at a breakpoint"));
  EXPECT_THAT(err.str(), HasSubstr("breakpoint at Main line 74 dropped"));
}

}  // namespace
