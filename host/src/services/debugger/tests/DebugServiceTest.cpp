// A tool connected to the debugger of a program across an application
// change: the connection stays, a breakpoint on a statement the new code
// still has stays and stops it, one on a line that went is dropped, and the
// tool is told so; the tool of a program that went is told before its
// connection ends.
#include "DebugService.h"

#include "ChangeOnLoop.h"

#include <kivo/host/Controller.h>
#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/VirtualMachine.h>
#include <kivo/vm/debugger/ByteSource.h>
#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/CommandDecoder.h>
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
using kivo::vm::debugger::ChangeNotice;
using kivo::vm::debugger::Command;
using kivo::vm::debugger::CommandCode;
using kivo::vm::debugger::MessageCode;
using kivo::vm::debugger::ServerMessage;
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

  /// The server's messages up to the first of the given code, which is
  /// the last one; fewer when the connection ends or stays quiet for the time.
  std::vector<ServerMessage> readUntil(MessageCode last, std::chrono::milliseconds within,
                                       const kivo::vm::debugger::DataExpectation& expect = {}) {
    Source source(fd_, within);
    std::vector<ServerMessage> out;
    try {
      while (out.empty() || out.back().code != last) {
        auto m = kivo::vm::debugger::decodeServerMessage(source, expect, 4096);
        if (!m) break;
        out.push_back(std::move(*m));
      }
    } catch (const std::exception&) {
      // Quiet, or the connection broke: what came is all there is.
    }
    return out;
  }

private:
  /// The connection as the protocol's decoder reads it, each read waiting
  /// at most the time.
  class Source final : public kivo::vm::debugger::ByteSource {
  public:
    Source(int fd, std::chrono::milliseconds within) : fd_(fd), within_(within) {}
    std::size_t readSome(unsigned char* buf, std::size_t n) override {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(within_.count())) != 1) throw std::runtime_error("quiet");
      const ssize_t got = ::recv(fd_, buf, n, 0);
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

  private:
    int fd_;
    std::chrono::milliseconds within_;
  };

  int fd_ = -1;
  bool connected_ = false;
};

/// The change notices among the messages.
std::vector<ChangeNotice> noticesOf(const std::vector<ServerMessage>& messages) {
  std::vector<ChangeNotice> out;
  for (const auto& m : messages)
    if (m.code == MessageCode::Message)
      if (auto notice = kivo::vm::debugger::parseChangeNotice(m.text)) out.push_back(std::move(*notice));
  return out;
}

using kivo::host::test::changeOnLoop;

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
    failure = changeOnLoop(host, KIVO_CHANGE_AFTER);
    // The kept breakpoint stops the new code; the tool hears of it, and of
    // the change, which names the dropped breakpoint only.
    ASSERT_TRUE(eventually([&] { return context.isStopped(); }));
    const auto messages = tool.readUntil(MessageCode::Stopped, 10s);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().code, MessageCode::Stopped);
    EXPECT_EQ(messages.back().line, 57);
    const std::vector<ChangeNotice> told{
        {ChangeNotice::Changed, "", 0, ""},
        {ChangeNotice::BreakpointDropped, "Main", 74, "the changed application has no statement there"}};
    auto heard = noticesOf(messages);
    if (heard.size() < told.size()) {
      // The stop may come before the notices: they follow it.
      const auto more = noticesOf(tool.readUntil(MessageCode::Stopped, 1s));
      heard.insert(heard.end(), more.begin(), more.end());
    }
    EXPECT_EQ(heard, told);
    ASSERT_EQ(context.breakpoints().size(), 1u);
    EXPECT_EQ(context.breakpoints().front().line(), 57);
    // No change while it stands there; a refused one tells the tool nothing.
    refusal = changeOnLoop(host, KIVO_CHANGE_BEFORE);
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
    EXPECT_THAT(noticesOf(tool.readUntil(MessageCode::Stopped, 200ms)), ::testing::IsEmpty());
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0) << err.str();
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_THAT(refusal, HasSubstr("program Main stands at a breakpoint"));
  EXPECT_THAT(err.str(), HasSubstr("breakpoint at Main line 74 dropped"));
}

TEST(DebugServiceTest, TheToolOfAProgramTheChangeRemovesIsToldBeforeItsConnectionEnds) {
  ControllerOptions options;
  options.image = KIVO_CHANGE_TASKS;  // Main and Extra; the new application has Main only
  std::ostringstream out, err;
  Controller host(options, out, err);
  host.load();
  host.addService(std::make_unique<DebugService>(Pt::Net::Endpoint("127.0.0.1", 0)));
  host.start();
  const std::string printed = out.str();
  std::smatch main, extra;
  ASSERT_TRUE(std::regex_search(printed, main, std::regex("debugger of program Main on port (\\d+)"))) << printed;
  ASSERT_TRUE(std::regex_search(printed, extra, std::regex("debugger of program Extra on port (\\d+)"))) << printed;
  std::string failure;
  std::vector<ServerMessage> toMain, toExtra;
  std::thread driver([&] {
    Tool mainTool(std::stoi(main[1]));
    Tool extraTool(std::stoi(extra[1]));
    ASSERT_TRUE(mainTool.connected() && extraTool.connected());
    // A first command makes each a tool the server keeps.
    Command stack;
    stack.code = CommandCode::GetCallStack;
    mainTool.send(stack);
    extraTool.send(stack);
    const kivo::vm::debugger::DataExpectation callStack{kivo::vm::debugger::DataExpectation::CallStack, 0};
    for (Tool* tool : {&mainTool, &extraTool}) {
      const auto reply = tool->readUntil(MessageCode::Data, 10s, callStack);
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply.back().code, MessageCode::Data);
    }
    failure = changeOnLoop(host, KIVO_CHANGE_AFTER);
    // The connection of extra ends after the notice; that of main stays.
    toExtra = extraTool.readUntil(MessageCode::Stopped, 10s);
    toMain = mainTool.readUntil(MessageCode::Message, 10s);
    mainTool.send(stack);
    const auto reply = mainTool.readUntil(MessageCode::Data, 10s, callStack);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().code, MessageCode::Data);
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0) << err.str();
  driver.join();
  EXPECT_EQ(failure, "");
  const std::vector<ChangeNotice> gone{{ChangeNotice::ProgramGone, "", 0, ""}}, changed{ChangeNotice{}};
  EXPECT_EQ(noticesOf(toExtra), gone);
  EXPECT_EQ(toExtra.size(), 1u);  // and then nothing: the connection ended
  EXPECT_EQ(noticesOf(toMain), changed);
  EXPECT_THAT(err.str(), HasSubstr("debugger of program Extra on port " + std::string(extra[1]) + " closed"));
}

/// A service that lets a change begin and then cannot follow it, so the
/// change is refused after the services before it were told it begins.
class Unfollowing final : public kivo::host::Service {
public:
  void start(Controller&) override {}
  void stop(Controller&) override {}
  std::string changeRefusal(Controller&) const override { return {}; }
  void applicationChanging(Controller&) override { throw std::runtime_error("cannot follow"); }
};

TEST(DebugServiceTest, AChangeRefusedAfterItBeganTellsTheToolNothing) {
  ControllerOptions options;
  options.image = KIVO_CHANGE_BEFORE;
  options.period = 1ms;
  std::ostringstream out, err;
  Controller host(options, out, err);
  host.load();
  host.addService(std::make_unique<DebugService>(Pt::Net::Endpoint("127.0.0.1", 0)));
  host.addService(std::make_unique<Unfollowing>());
  host.start();
  std::smatch port;
  const std::string printed = out.str();
  ASSERT_TRUE(std::regex_search(printed, port, std::regex("debugger of program Main on port (\\d+)"))) << printed;
  kivo::vm::DebuggerContext& context = *host.programs().front()->machine().context();
  std::string refusal;
  std::vector<ServerMessage> heard;
  std::thread driver([&] {
    Tool tool(std::stoi(port[1]));
    ASSERT_TRUE(tool.connected());
    tool.send(breakpoint(74, "Main.edits", kivo::vm::BreakPoint::kGreater, "0"));
    ASSERT_EQ(tool.readUntil(MessageCode::Ok, 10s).size(), 1u);
    refusal = changeOnLoop(host, KIVO_CHANGE_AFTER);
    heard = tool.readUntil(MessageCode::Stopped, 300ms);
    host.requestStop();
  });
  EXPECT_EQ(host.run(), 0) << err.str();
  driver.join();
  EXPECT_THAT(refusal, HasSubstr("the change is refused: cannot follow")) << err.str();
  EXPECT_THAT(heard, ::testing::IsEmpty());
  ASSERT_EQ(context.breakpoints().size(), 1u);
  EXPECT_EQ(context.breakpoints().front().line(), 74);
}

}  // namespace
