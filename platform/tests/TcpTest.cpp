#include <Pt/Net/ConnectFailed.h>
#include <Pt/Net/Endpoint.h>
#include <Pt/Net/TcpServer.h>
#include <Pt/Net/TcpSocket.h>
#include <Pt/System/IOError.h>
#include <Pt/System/IOTimeout.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Thread.h>

#include "LoopGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Pt::Net;
using namespace Pt::System;

// A connected pair over loopback: `client` connected to `server`'s port,
// `peer` the accepted end.
struct Pair {
  TcpServer server;
  TcpSocket client;
  TcpSocket peer;

  explicit Pair(const std::string& host = "127.0.0.1") {
    server.listen(Endpoint(host, 0));
    client.setTimeout(2000);
    peer.setTimeout(2000);
    client.connect(server.localEndpoint());
    peer.accept(server);
  }
};

// A port nothing listens on: bound once, then released.
std::uint16_t closedPort(const std::string& host) {
  TcpServer s;
  s.listen(Endpoint(host, 0));
  return s.localEndpoint().port();
}

std::string readExactly(TcpSocket& s, std::size_t n) {
  std::string data(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const std::size_t k = s.read(data.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  data.resize(got);
  return data;
}

TEST(EndpointTest, TextForm) {
  struct Row {
    const char* host;
    std::uint16_t port;
    const char* text;
  } rows[] = {
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"::1", 4840, "[::1]:4840"},
      {"[::1]", 4840, "[::1]:4840"},
      {"localhost", 0, "localhost:0"},
      {"", 1, ":1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(Endpoint(r.host, r.port).toString(), r.text);
  }
  EXPECT_EQ(Endpoint("a", 1), Endpoint("a", 1));
  EXPECT_NE(Endpoint("a", 1), Endpoint("a", 2));
}

class TcpFamilyTest : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    TcpServer probe;
    try {
      probe.listen(Endpoint(GetParam(), 0));
    } catch (const IOError& e) {
      GTEST_SKIP() << "no " << GetParam() << " on this machine: " << e.what();
    }
  }
};

// The whole asynchronous path: accept on connectionPending, connect with
// the connected signal, then a request and an answer through
// beginWrite/beginRead, all completions on the loop's thread.
TEST_P(TcpFamilyTest, AsyncAcceptConnectAndExchange) {
  MainLoop loop;
  TcpServer server;
  server.listen(Endpoint(GetParam(), 0));
  server.setActive(loop);
  const Endpoint at = server.localEndpoint();
  EXPECT_NE(at.port(), 0);

  TcpSocket client, peer;
  client.setActive(loop);
  peer.setActive(loop);
  char clientBuf[16] = {};
  char peerBuf[16] = {};
  std::string answer;
  std::vector<std::string> steps;

  server.connectionPending.connect([&](TcpServer& s) {
    steps.push_back("pending");
    peer.accept(s);
    peer.beginRead(peerBuf, sizeof peerBuf);
  });
  client.connected.connect([&](TcpSocket& s) {
    steps.push_back("connected");
    s.endConnect();
    s.beginWrite("ping", 4);
  });
  client.outputReady.connect([&](Pt::System::IODevice& d) {
    EXPECT_EQ(d.endWrite(), 4u);
    d.beginRead(clientBuf, sizeof clientBuf);
  });
  peer.inputReady.connect([&](Pt::System::IODevice& d) {
    const std::size_t n = d.endRead();
    steps.push_back("request " + std::string(peerBuf, n));
    d.write("pong", 4);
  });
  client.inputReady.connect([&](Pt::System::IODevice& d) {
    answer.append(clientBuf, d.endRead());
    if (answer.size() < 4)
      d.beginRead(clientBuf, sizeof clientBuf);
    else
      loop.exit();
  });

  server.beginAccept();
  client.beginConnect(at);
  EXPECT_TRUE(client.isConnecting() || client.isConnected());
  PtTest::runBounded(loop);

  EXPECT_EQ(answer, "pong");
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.back(), "request ping");
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(client.peerEndpoint().port(), at.port());
  EXPECT_EQ(peer.peerEndpoint(), client.localEndpoint());
}

TEST_P(TcpFamilyTest, RefusedConnectThrowsFromEndConnect) {
  const Endpoint nowhere(GetParam(), closedPort(GetParam()));
  MainLoop loop;
  TcpSocket socket;
  socket.setActive(loop);
  bool signalled = false;
  std::string error;
  socket.connected.connect([&](TcpSocket& s) {
    signalled = true;
    try {
      s.endConnect();
    } catch (const ConnectFailed& e) {
      error = e.what();
    }
    loop.exit();
  });
  socket.beginConnect(nowhere);
  PtTest::runBounded(loop);
  EXPECT_TRUE(signalled);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_FALSE(socket.isConnected());
  EXPECT_FALSE(socket.isOpen());

  TcpSocket blocking;
  blocking.setTimeout(2000);
  EXPECT_THROW(blocking.connect(nowhere), ConnectFailed);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpFamilyTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

TEST(TcpSocketTest, UnresolvableNameFailsToConnect) {
  TcpSocket socket;
  socket.setTimeout(2000);
  EXPECT_THROW(socket.connect(Endpoint("no-such-host.invalid", 1)), ConnectFailed);
}

TEST(TcpSocketTest, AsyncReadSignalsEndOfStream) {
  MainLoop loop;
  Pair pair;
  pair.client.setActive(loop);
  char buf[8];
  std::vector<std::size_t> reads;
  pair.client.inputReady.connect([&](Pt::System::IODevice& d) {
    reads.push_back(d.endRead());
    if (reads.back() == 0)
      loop.exit();
    else
      d.beginRead(buf, sizeof buf);
  });
  pair.client.beginRead(buf, sizeof buf);
  EXPECT_TRUE(pair.client.isReading());
  pair.peer.write("xyz", 3);
  pair.peer.close();
  PtTest::runBounded(loop);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), 0u);
  EXPECT_TRUE(pair.client.isEof());
  EXPECT_FALSE(pair.client.isReading());
  EXPECT_EQ(pair.client.read(buf, sizeof buf), 0u);  // blocking read agrees
}

TEST(TcpSocketTest, BlockingReadAndAcceptTimeOut) {
  Pair pair;
  pair.client.setTimeout(50);
  EXPECT_EQ(pair.client.timeout(), 50);
  char buf[4];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(pair.client.read(buf, sizeof buf), IOTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_TRUE(pair.client.isOpen());  // a time-out leaves the connection usable
  pair.peer.write("ok", 2);
  EXPECT_EQ(readExactly(pair.client, 2), "ok");

  TcpSocket idle;
  idle.setTimeout(30);
  EXPECT_THROW(idle.accept(pair.server), IOTimeout);
}

TEST(TcpSocketTest, BlockingWriteTimesOutWhenPeerDoesNotRead) {
  Pair pair;
  pair.client.setTimeout(50);
  const std::string chunk(64 * 1024, 'x');
  std::size_t written = 0;
  try {
    for (int i = 0; i < 100000; ++i) written += pair.client.write(chunk.data(), chunk.size());
    FAIL() << "a peer that never reads took " << written << " bytes";
  } catch (const IOTimeout&) {
  }
  EXPECT_GT(written, 0u);
}

TEST(TcpSocketTest, WriteToVanishedPeerIsAnError) {
  Pair pair;
  pair.peer.close();
  const std::string chunk(4096, 'x');
  EXPECT_THROW(
      for (int i = 0; i < 1000; ++i) {
        pair.client.write(chunk.data(), chunk.size());
        Thread::sleep(1);
      },
      IOError);
}

TEST(TcpSocketTest, CancelAndDetachDropPendingReadWithoutLosingBytes) {
  for (const bool useDetach : {false, true}) {
    SCOPED_TRACE(useDetach ? "detach" : "cancel");
    MainLoop loop;
    Pair pair;
    pair.client.setActive(loop);
    int signals = 0;
    pair.client.inputReady.connect([&](Pt::System::IODevice&) { ++signals; });
    char buf[8];
    pair.client.beginRead(buf, sizeof buf);
    pair.peer.write("kept", 4);
    if (useDetach)
      pair.client.detach();
    else
      pair.client.cancel();
    EXPECT_FALSE(pair.client.isReading());
    PtTest::runFor(loop, 30);
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(readExactly(pair.client, 4), "kept");
    EXPECT_EQ(pair.client.loop(), useDetach ? nullptr : &loop);
  }
}

TEST(TcpSocketTest, EndBeforeSignalWaitsAndSyncFinishesWrite) {
  MainLoop loop;
  Pair pair;
  pair.client.setActive(loop);
  pair.peer.setActive(loop);
  char buf[8];
  pair.peer.beginRead(buf, sizeof buf);
  pair.client.write("now", 3);
  EXPECT_EQ(pair.peer.endRead(), 3u);  // before inputReady: completes here
  EXPECT_EQ(std::string(buf, 3), "now");

  int writeSignals = 0;
  pair.client.outputReady.connect([&](Pt::System::IODevice& d) {
    ++writeSignals;
    EXPECT_EQ(d.endWrite(), 5u);
    loop.exit();
  });
  pair.client.beginWrite("later", 5);
  pair.client.sync();
  EXPECT_EQ(readExactly(pair.peer, 5), "later");
  PtTest::runBounded(loop);
  EXPECT_EQ(writeSignals, 1);
  EXPECT_FALSE(pair.client.isWriting());
}

TEST(TcpSocketTest, MisuseIsRefused) {
  TcpSocket lone;
  char buf[4];
  EXPECT_THROW(lone.beginRead(buf, sizeof buf), std::logic_error);
  EXPECT_THROW(lone.endRead(), std::logic_error);
  EXPECT_THROW(lone.read(buf, sizeof buf), IOError);
  EXPECT_THROW(lone.endConnect(), std::logic_error);

  MainLoop loop;
  Pair pair;
  pair.client.setActive(loop);
  EXPECT_THROW(pair.client.beginRead(buf, 0), std::invalid_argument);
  pair.client.beginRead(buf, sizeof buf);
  EXPECT_THROW(pair.client.beginRead(buf, sizeof buf), std::logic_error);
  EXPECT_THROW(pair.client.read(buf, sizeof buf), std::logic_error);
  pair.client.close();
  EXPECT_FALSE(pair.client.isOpen());
  EXPECT_FALSE(pair.client.isReading());
  pair.client.close();  // harmless twice
  EXPECT_THROW(pair.client.read(buf, sizeof buf), IOError);
  EXPECT_THROW(pair.client.beginWrite("x", 1), IOError);
}

TEST(TcpSocketTest, SlotMayDestroyTheSocket) {
  MainLoop loop;
  Pair pair;
  auto* reader = new TcpSocket;
  reader->setTimeout(2000);
  reader->connect(pair.server.localEndpoint());
  TcpSocket writer;
  writer.accept(pair.server);
  reader->setActive(loop);
  char buf[4];
  reader->inputReady.connect([&](Pt::System::IODevice& d) {
    delete &d;
    loop.exit();
  });
  reader->beginRead(buf, sizeof buf);
  writer.write("bye", 3);
  EXPECT_TRUE(PtTest::runBounded(loop));
}

TEST(TcpSocketTest, ShutdownFromAnotherThreadEndsBlockedRead) {
  Pair pair;
  pair.client.setTimeout(IODevice::kNoTimeout);
  AttachedThread stopper([&] {
    Thread::sleep(20);
    pair.client.shutdown();
  });
  stopper.start();
  char buf[4];
  EXPECT_EQ(pair.client.read(buf, sizeof buf), 0u);
}

TEST(TcpSocketTest, LoopDestroyedFirstLeavesSocketDetached) {
  Pair pair;
  {
    MainLoop loop;
    pair.client.setActive(loop);
    char buf[4];
    pair.client.beginRead(buf, sizeof buf);
  }
  EXPECT_EQ(pair.client.loop(), nullptr);
  EXPECT_FALSE(pair.client.isReading());
  pair.peer.write("z", 1);
  EXPECT_EQ(readExactly(pair.client, 1), "z");
}

TEST(TcpServerTest, ListenReusesAddressOfClosedServer) {
  std::uint16_t port = 0;
  {
    Pair pair;
    port = pair.server.localEndpoint().port();
    // The accepting side closes first, leaving its end in TIME_WAIT.
    pair.peer.close();
    char buf[1];
    EXPECT_EQ(pair.client.read(buf, 1), 0u);
    pair.client.close();
  }
  TcpServer again;
  EXPECT_NO_THROW(again.listen(Endpoint("127.0.0.1", port)));
  EXPECT_TRUE(again.isListening());
  EXPECT_EQ(again.localEndpoint().port(), port);
}

// Connections that wait together each get their own connectionPending once
// beginAccept() is renewed; a cancelled request gets none.
TEST(TcpServerTest, RenewedBeginAcceptSignalsEveryWaitingConnection) {
  MainLoop loop;
  TcpServer server;
  server.listen(Endpoint("127.0.0.1", 0));
  server.setActive(loop);
  std::vector<std::unique_ptr<TcpSocket>> clients, accepted;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TcpSocket>());
    clients.back()->setTimeout(2000);
    clients.back()->connect(server.localEndpoint());
  }
  server.connectionPending.connect([&](TcpServer& s) {
    accepted.push_back(std::make_unique<TcpSocket>());
    accepted.back()->accept(s);
    if (accepted.size() == clients.size())
      loop.exit();
    else
      s.beginAccept();
  });
  server.beginAccept();
  server.cancel();
  PtTest::runFor(loop, 30);
  EXPECT_TRUE(accepted.empty());

  server.beginAccept();
  PtTest::runBounded(loop);
  ASSERT_EQ(accepted.size(), clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(accepted[i]->peerEndpoint(), clients[i]->localEndpoint());
}

TEST(TcpServerTest, ListenFailuresAndClose) {
  TcpServer server;
  EXPECT_THROW(server.listen(Endpoint("203.0.113.7", 0)), IOError);  // not a local address
  EXPECT_THROW(server.beginAccept(), std::logic_error);
  server.listen(Endpoint("127.0.0.1", 0));
  TcpServer rival;
  EXPECT_THROW(rival.listen(server.localEndpoint()), IOError);  // a port held by a listener

  MainLoop loop;
  server.setActive(loop);
  int pending = 0;
  server.connectionPending.connect([&](TcpServer&) { ++pending; });
  server.beginAccept();
  const Endpoint at = server.localEndpoint();
  server.close();
  EXPECT_FALSE(server.isListening());
  EXPECT_THROW(server.beginAccept(), IOError);
  TcpSocket late;
  late.setTimeout(2000);
  EXPECT_THROW(late.connect(at), ConnectFailed);
  PtTest::runFor(loop, 30);
  EXPECT_EQ(pending, 0);
}

}  // namespace
