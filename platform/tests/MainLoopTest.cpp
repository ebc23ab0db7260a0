#include <Pt/BasicEvent.h>
#include <Pt/System/Application.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Mutex.h>
#include <Pt/System/Thread.h>

#include "LoopGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Pt::System;

struct Numbered : Pt::BasicEvent<Numbered> {
  explicit Numbered(int n) : number(n) {}
  int number;
};

struct Text : Pt::BasicEvent<Text> {
  explicit Text(std::string t) : text(std::move(t)) {}
  std::string text;
};

struct Receiver : Pt::Connectable {
  std::vector<std::string> texts;
  void onText(const Text& e) { texts.push_back(e.text); }
};

TEST(MainLoopTest, EventsFromManyThreadsArriveInCommitOrderOnLoopThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  MainLoop loop;
  std::vector<int> seen;
  bool offThread = false;
  const std::thread::id loopThread = std::this_thread::get_id();
  loop.route<Numbered>([&](const Numbered& e) {
    offThread |= std::this_thread::get_id() != loopThread;
    seen.push_back(e.number);
    if (seen.size() == kThreads * kPerThread) loop.exit();
  });

  // The sequence number is drawn under the same lock as the commit, so the
  // numbers are the commit order across all threads.
  Mutex commitLock;
  int next = 0;
  std::vector<std::unique_ptr<AttachedThread>> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.push_back(std::make_unique<AttachedThread>([&] {
      for (int i = 0; i < kPerThread; ++i) {
        MutexLock lock(commitLock);
        loop.commitEvent(Numbered(next++));
      }
    }));
    producers.back()->start();
  }
  PtTest::runBounded(loop);
  producers.clear();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(offThread);
}

TEST(MainLoopTest, EventsGoToSlotsOfTheirExactTypeThenCatchAll) {
  MainLoop loop;
  Receiver receiver;
  std::vector<int> numbers;
  std::vector<std::string> all;
  loop.route(receiver, &Receiver::onText);
  loop.route<Numbered>([&](const Numbered& e) { numbers.push_back(e.number); });
  loop.eventReceived.connect([&](const Pt::Event& e) {
    all.push_back(e.typeInfo() == typeid(Text) ? "text" : "numbered");
    if (all.size() == 3) loop.exit();
  });

  {
    Text original("first");
    loop.commitEvent(original);
    original.text = "changed after commit";
  }
  loop.commitEvent(Numbered(7));
  loop.commitEvent(Text("second"));
  PtTest::runBounded(loop);

  EXPECT_EQ(receiver.texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(numbers, std::vector<int>{7});
  EXPECT_EQ(all, (std::vector<std::string>{"text", "numbered", "text"}));
}

TEST(MainLoopTest, DestroyedReceiverGetsNothing) {
  MainLoop loop;
  auto receiver = std::make_unique<Receiver>();
  loop.route(*receiver, &Receiver::onText);
  loop.commitEvent(Text("lost"));
  receiver.reset();
  loop.post([&] { loop.exit(); });
  EXPECT_TRUE(PtTest::runBounded(loop));
  EXPECT_EQ(loop.eventSignal<Text>().slotCount(), 0u);
}

TEST(MainLoopTest, PostedCallablesAndEventsShareOneOrder) {
  MainLoop loop;
  std::vector<std::string> order;
  loop.route<Text>([&](const Text& e) { order.push_back(e.text); });
  loop.commitEvent(Text("a"));
  loop.post([&] { order.push_back("b"); });
  loop.commitEvent(Text("c"));
  loop.post([&] { loop.exit(); });
  PtTest::runBounded(loop);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_THROW(loop.post({}), std::invalid_argument);
}

TEST(MainLoopTest, ExitFromAnotherThreadEndsRun) {
  MainLoop loop;
  std::atomic<bool> started{false};
  loop.post([&] { started = true; });
  AttachedThread stopper([&] {
    while (!started) Thread::sleep(1);
    loop.exit();
  });
  stopper.start();
  EXPECT_TRUE(PtTest::runBounded(loop));
  EXPECT_FALSE(loop.isRunning());
}

TEST(MainLoopTest, ExitBeforeRunIsKeptOnceAndRestLeftQueued) {
  MainLoop loop;
  int delivered = 0;
  loop.route<Numbered>([&](const Numbered&) {
    ++delivered;
    loop.exit();
  });
  loop.exit();
  loop.exit();  // several exits before a run count as one
  loop.commitEvent(Numbered(1));
  loop.commitEvent(Numbered(2));
  loop.run();  // returns at once
  EXPECT_EQ(delivered, 0);
  PtTest::runBounded(loop);  // delivers the first, whose slot exits
  EXPECT_EQ(delivered, 1);
  PtTest::runBounded(loop);
  EXPECT_EQ(delivered, 2);
}

TEST(MainLoopTest, ThrowingSlotLeavesRunAndLoopStaysUsable) {
  MainLoop loop;
  std::vector<int> seen;
  loop.route<Numbered>([&](const Numbered& e) {
    seen.push_back(e.number);
    if (e.number == 1) throw std::runtime_error("slot failed");
    loop.exit();
  });
  loop.commitEvent(Numbered(1));
  loop.commitEvent(Numbered(2));
  EXPECT_THROW(loop.run(), std::runtime_error);
  EXPECT_FALSE(loop.isRunning());
  PtTest::runBounded(loop);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(MainLoopTest, NestedRunIsRefused) {
  MainLoop loop;
  bool refused = false;
  loop.post([&] {
    try {
      loop.run();
    } catch (const std::logic_error&) {
      refused = true;
    }
    loop.exit();
  });
  PtTest::runBounded(loop);
  EXPECT_TRUE(refused);
}

TEST(ApplicationTest, InstanceIsOneLoopThatTakesCommittedEvents) {
  Application& app = Application::instance();
  EXPECT_EQ(&app, &Application::instance());
  std::vector<std::string> texts;
  Pt::Connection c = app.loop().route<Text>([&](const Text& e) {
    texts.push_back(e.text);
    app.exit();
  });
  AttachedThread poster([&] { app.commitEvent(Text("from a worker")); });
  poster.start();
  poster.join();
  PtTest::runBounded(app.loop());
  c.close();
  EXPECT_EQ(texts, std::vector<std::string>{"from a worker"});
}

}  // namespace
