#include <Pt/System/MainLoop.h>
#include <Pt/System/Timer.h>

#include "LoopGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Pt::System;

TEST(TimerTest, ExpiresRepeatedlyOnLoopThreadUntilStopped) {
  MainLoop loop;
  Timer timer;
  timer.setActive(loop);
  int expiries = 0;
  bool offThread = false;
  const auto loopThread = std::this_thread::get_id();
  timer.timeout.connect([&] {
    offThread |= std::this_thread::get_id() != loopThread;
    if (++expiries == 3) {
      timer.stop();
      // A stopped timer stays silent: the loop ends on a later callable.
      Timer* later = new Timer;
      later->setActive(loop);
      later->timeout.connect([&loop, later] {
        delete later;  // a slot may destroy its own timer
        loop.exit();
      });
      later->start(30);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  timer.start(5);
  EXPECT_TRUE(timer.isActive());
  EXPECT_EQ(timer.interval(), 5);
  PtTest::runBounded(loop);
  EXPECT_EQ(expiries, 3);
  EXPECT_FALSE(offThread);
  EXPECT_FALSE(timer.isActive());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
}

TEST(TimerTest, ShorterIntervalFiresFirstAndRestartPostpones) {
  MainLoop loop;
  Timer fast, slow;
  fast.setActive(loop);
  slow.setActive(loop);
  std::vector<std::string> order;
  fast.timeout.connect([&] {
    order.push_back("fast");
    fast.stop();
  });
  slow.timeout.connect([&] {
    order.push_back("slow");
    loop.exit();
  });
  slow.start(10);
  fast.start(100);
  slow.start(200);  // restarting counts from now
  fast.start(20);
  PtTest::runBounded(loop);
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(TimerTest, MisuseAndDetach) {
  Timer timer;
  EXPECT_THROW(timer.start(10), std::logic_error);
  MainLoop loop;
  timer.setActive(loop);
  EXPECT_EQ(timer.loop(), &loop);
  EXPECT_THROW(timer.start(0), std::invalid_argument);
  EXPECT_THROW(timer.start(-5), std::invalid_argument);

  int expiries = 0;
  timer.timeout.connect([&] { ++expiries; });
  timer.start(1);
  timer.detach();
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(timer.loop(), nullptr);
  PtTest::runFor(loop, 30);
  EXPECT_EQ(expiries, 0);
}

TEST(TimerTest, LoopDestroyedFirstLeavesTimerDetached) {
  Timer timer;
  {
    MainLoop loop;
    timer.setActive(loop);
    timer.start(10);
  }
  EXPECT_EQ(timer.loop(), nullptr);
  EXPECT_FALSE(timer.isActive());
}

}  // namespace
