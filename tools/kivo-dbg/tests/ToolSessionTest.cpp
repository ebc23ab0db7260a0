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
    FakeServer::receive(s, 1);
    FakeServer::send(s, {15, 'M', 'a', 'i', 'n', ';', '0', '\n', 0});
    FakeServer::receive(s, 1 + 4 + 4 + 1);
    // The memory reply holds a 0 byte and bytes that look like codes.
    FakeServer::send(s, {15, 0, 103, 100});
    FakeServer::receive(s, 1);
  });
  Connection connection("127.0.0.1", server.port(), 5000);
  std::ostringstream out;
  ToolSession session(connection, out, 5000);
  EXPECT_TRUE(session.run(parseToolCommand("bt")));
  EXPECT_TRUE(session.run(parseToolCommand("xo 0 3")));
  EXPECT_EQ(out.str(), "Main;0\n0000000000000000  00 67 64" + std::string(13 * 3, ' ') + "  |.gd|\n");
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
