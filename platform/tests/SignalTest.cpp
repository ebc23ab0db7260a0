#include <Pt/Signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Receiver : Pt::Connectable {
  std::vector<std::string> seen;
  int opened = 0, closed = 0;
  void onText(const std::string& s) { seen.push_back(s); }
  void onConnectionOpen(const Pt::Connection&) override { ++opened; }
  void onConnectionClose(const Pt::Connection&) override { ++closed; }
};

TEST(SignalTest, SlotsRunInConnectionOrderWithArguments) {
  Pt::Signal<int, std::string> signal;
  std::vector<std::string> calls;
  signal.connect([&](int n, std::string s) { calls.push_back("a" + std::to_string(n) + s); });
  signal.connect([&](int n, const std::string& s) { calls.push_back("b" + std::to_string(n) + s); });
  signal.send(7, "x");
  signal(8, "y");
  EXPECT_EQ(calls, (std::vector<std::string>{"a7x", "b7x", "a8y", "b8y"}));
}

TEST(SignalTest, MemberSlotAndReferenceArguments) {
  Pt::Signal<std::string> text;
  Receiver r;
  text.connect(r, &Receiver::onText);
  text.send("hello");
  EXPECT_EQ(r.seen, std::vector<std::string>{"hello"});
  EXPECT_EQ(r.opened, 1);

  Pt::Signal<int&> counter;
  counter.connect([](int& v) { ++v; });
  int value = 1;
  counter.send(value);
  EXPECT_EQ(value, 2);
}

TEST(SignalTest, DestroyingReceiverEndsConnection) {
  Pt::Signal<std::string> signal;
  Pt::Connection c;
  {
    Receiver r;
    c = signal.connect(r, &Receiver::onText);
    EXPECT_TRUE(c.isValid());
    EXPECT_EQ(r.connectionCount(), 1u);
  }
  EXPECT_FALSE(c.isValid());
  EXPECT_EQ(signal.slotCount(), 0u);
  signal.send("nobody listens");  // must not touch the destroyed receiver
}

TEST(SignalTest, DestroyingSignalEndsConnectionAndNotifiesReceiver) {
  Receiver r;
  {
    Pt::Signal<std::string> signal;
    signal.connect(r, &Receiver::onText);
  }
  EXPECT_EQ(r.connectionCount(), 0u);
  EXPECT_EQ(r.closed, 1);
}

TEST(SignalTest, DisconnectDuringEmissionStopsLaterSlot) {
  Pt::Signal<> signal;
  Pt::Connection second;
  int firstCalls = 0, secondCalls = 0;
  signal.connect([&] {
    ++firstCalls;
    second.close();
  });
  second = signal.connect([&] { ++secondCalls; });
  signal.send();
  signal.send();
  EXPECT_EQ(firstCalls, 2);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(signal.slotCount(), 1u);
}

TEST(SignalTest, SlotMayDisconnectItselfAndConnectOthers) {
  Pt::Signal<> signal;
  Pt::Connection self;
  int calls = 0, added = 0;
  self = signal.connect([&] {
    ++calls;
    self.close();
    signal.connect([&] { ++added; });
  });
  signal.send();  // the slot added now joins from the next emission on
  EXPECT_EQ(added, 0);
  signal.send();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(added, 1);
}

TEST(SignalTest, DisconnectReceiverAndClear) {
  Pt::Signal<std::string> signal;
  Receiver a, b;
  signal.connect(a, &Receiver::onText);
  signal.connect(b, &Receiver::onText);
  signal.disconnect(a);
  signal.send("only b");
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(b.seen.size(), 1u);
  signal.clear();
  signal.send("none");
  EXPECT_EQ(b.seen.size(), 1u);
}

TEST(SignalTest, CopyDoesNotCopyConnections) {
  Pt::Signal<> signal;
  int calls = 0;
  signal.connect([&] { ++calls; });
  Pt::Signal<> copy(signal);
  copy.send();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(copy.slotCount(), 0u);
}

TEST(SignalTest, ConcurrentEmitAndConnect) {
  Pt::Signal<int> signal;
  std::atomic<int> total{0};
  signal.connect([&](int v) { total += v; });
  std::atomic<bool> done{false};
  std::thread emitter([&] {
    while (!done) signal.send(1);
  });
  for (int i = 0; i < 200 || total.load() == 0; ++i) {
    auto c = signal.connect([&](int) {});
    c.close();
  }
  done = true;
  emitter.join();
  EXPECT_GT(total.load(), 0);
  EXPECT_EQ(signal.slotCount(), 1u);
}

}  // namespace
