#include "ToolSession.h"

#include <Pt/Net/TcpServer.h>
#include <Pt/Net/TcpSocket.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kivo::dbg;
using Bytes = std::vector<unsigned char>;

/// A server that takes one connection and runs a script on it.
class FakeServer {
public:
  FakeServer() { server_.listen(Pt::Net::Endpoint("127.0.0.1", 0)); }
  ~FakeServer() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return server_.localEndpoint().port(); }

  void serve(std::function<void(Pt::Net::TcpSocket&)> script) {
    thread_ = std::thread([this, script] {
      Pt::Net::TcpSocket socket;
      socket.setTimeout(5000);
      socket.accept(server_);
      script(socket);
    });
  }

  static Bytes receive(Pt::Net::TcpSocket& s, std::size_t n) {
    Bytes b(n);
    std::size_t done = 0;
    while (done < n) {
      const std::size_t got = s.read(reinterpret_cast<char*>(b.data()) + done, n - done);
      if (got == 0) break;
      done += got;
    }
    b.resize(done);
    return b;
  }
  static void send(Pt::Net::TcpSocket& s, const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) done += s.write(reinterpret_cast<const char*>(b.data()) + done, b.size() - done);
  }

private:
  Pt::Net::TcpServer server_;
  std::thread thread_;
};

TEST(ToolSessionTest, PrintsEventsBeforeTheReplyTheyPrecede) {
  FakeServer server;
  Bytes received;
  server.serve([&](Pt::Net::TcpSocket& s) {
    received = FakeServer::receive(s, 16);
    FakeServer::send(s, {100, 12, 0, 0, 0, 'M', 'a', 'i', 'n', 0, 102, 'h', 'i', 0, 101, 103});
    FakeServer::receive(s, 1);  // until the tool leaves
  });
  Connection connection("127.0.0.1", server.port(), 5000);
  std::ostringstream out;
  ToolSession session(connection, out, 5000);
  EXPECT_TRUE(session.run(parseToolCommand("break Main 12")));
  EXPECT_EQ(out.str(), "stopped at Main:12\nmessage: hi\nterminated\nok\n");
  EXPECT_EQ(received, (Bytes{2, 12, 0, 0, 0, 'M', 'a', 'i', 'n', 0, 0, 0, 0, 0, 0, 0}));
  // The stop came before the wait, and counts as the next one.
  EXPECT_TRUE(session.waitStop(0));
  EXPECT_FALSE(session.waitStop(0.05));
}

TEST(ToolSessionTest, ReadsDataRepliesByTheCommandSent) {
  FakeServer server;
  server.serve([&](Pt::Net::TcpSocket& s) {
    FakeServer::send(s, {100, 7, 0, 0, 0, 'I', 'n', 0});
    FakeServer::receive(s, 1);
    FakeServer::send(s, {15, 'M', 'a', 'i', 'n', ';', '0', '\n', 'I', 'n', ';', '3', '\n', 0});
    FakeServer::receive(s, 1 + 4 + 4 + 1);
    // The memory reply holds a 0 byte and bytes that look like codes.
    FakeServer::send(s, {15, 0, 103, 100});
    FakeServer::receive(s, 1);
  });
  Connection connection("127.0.0.1", server.port(), 5000);
  std::ostringstream out;
  ToolSession session(connection, out, 5000);
  ASSERT_TRUE(session.waitStop(5));
  EXPECT_TRUE(session.run(parseToolCommand("bt")));
  EXPECT_TRUE(session.run(parseToolCommand("xo 0 3")));
  // Innermost first, the stop's line on the frame it is in, the call's
  // line on its caller.
  EXPECT_EQ(out.str(), "stopped at In:7\n#0  In at line 7\n#1  Main at line 3\n0000000000000000  00 67 64" +
                           std::string(13 * 3, ' ') + "  |.gd|\n");
}

TEST(ToolSessionTest, BacktraceWithoutAStopIsRefusedLocally) {
  FakeServer server;
  server.serve([&](Pt::Net::TcpSocket& s) { FakeServer::receive(s, 1); });
  Connection connection("127.0.0.1", server.port(), 5000);
  std::ostringstream out;
  ToolSession session(connection, out, 5000);
  EXPECT_FALSE(session.run(parseToolCommand("bt")));
  EXPECT_EQ(session.error(), "not stopped");
  EXPECT_EQ(out.str(), "");
}

// What leave() sends, by what the session did before.
TEST(ToolSessionTest, LeavingRemovesItsOwnPointsAndResumesAStop) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    bool stop;          // the server reports a stop after the commands
    Bytes sentOnLeave;  // after the commands' own bytes
  };
  const Bytes removeMain12 = {3, 12, 0, 0, 0, 'M', 'a', 'i', 'n', 0};
  const Bytes untraceMain3 = {6, 3, 0, 0, 0, 'M', 'a', 'i', 'n', 0};
  const Bytes go = {10};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"nothing set, running", {}, false, {}},
      {"stopped at its breakpoint", {"break Main 12"}, true, join({removeMain12, go})},
      {"breakpoint and tracepoint, running", {"break Main 12", "trace Main 3 \"x\" every 5"}, false,
       join({removeMain12, untraceMain3})},
      {"removed by the user before", {"break Main 12", "delete Main 12"}, false, {}},
      {"cleared by the user before", {"break Main 12", "clear"}, true, go},
      {"a step not yet stopped", {"step"}, false, go},
      {"terminate keeps running without stops", {"break Main 12", "terminate"}, false, removeMain12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Bytes afterCommands;
    server.serve([&](Pt::Net::TcpSocket& s) {
      // Each point command gets its ok; the rest only what leave() sends.
      for (const std::string& line : c.commands) {
        const ToolCommand t = parseToolCommand(line);
        FakeServer::receive(s, kivo::vm::debugger::encodeCommand(t.command).size());
        if (t.expectsOk) FakeServer::send(s, {103});
      }
      if (c.stop) FakeServer::send(s, {100, 12, 0, 0, 0, 'M', 'a', 'i', 'n', 0});
      for (;;) {
        Bytes b = FakeServer::receive(s, 1);
        if (b.empty()) break;
        afterCommands.push_back(b[0]);
        // Removals are answered.
        if (b[0] == 3 || b[0] == 6) {
          Bytes rest = FakeServer::receive(s, 9);
          afterCommands.insert(afterCommands.end(), rest.begin(), rest.end());
          FakeServer::send(s, {103});
        }
      }
    });
    {
      Connection connection("127.0.0.1", server.port(), 5000);
      std::ostringstream out;
      ToolSession session(connection, out, 5000);
      for (const std::string& line : c.commands) ASSERT_TRUE(session.run(parseToolCommand(line)));
      if (c.stop) {
        ASSERT_TRUE(session.waitStop(5));
      }
      const std::string done = session.leave();
      EXPECT_EQ(done.empty(), c.sentOnLeave.empty()) << done;
      EXPECT_FALSE(session.halted());
    }
    server.join();  // the connection is closed: afterCommands is complete
    EXPECT_EQ(afterCommands, c.sentOnLeave);
  }
}

TEST(ToolSessionTest, SilentOrVanishingServerEndsTheSession) {
  FakeServer server;
  server.serve([&](Pt::Net::TcpSocket& s) {
    FakeServer::receive(s, 1);  // clear, never answered
    FakeServer::receive(s, 1);  // then gone
  });
  Connection connection("127.0.0.1", server.port(), 5000);
  std::ostringstream out;
  ToolSession session(connection, out, 100);
  EXPECT_THROW(session.run(parseToolCommand("clear")), ConnectionLost);
  EXPECT_THROW(session.run(parseToolCommand("clear")), ConnectionLost);
}

}  // namespace
