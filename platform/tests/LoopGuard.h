#pragma once

#include <Pt/System/MainLoop.h>
#include <Pt/System/Timer.h>

#include <gtest/gtest.h>

namespace PtTest {

/// Runs a loop until the test calls exit(), or at most limitMs; a run that
/// hits the limit is a test failure, so no test can hang on a lost signal.
inline bool runBounded(Pt::System::MainLoop& loop, int limitMs = 5000) {
  bool timedOut = false;
  Pt::System::Timer guard;
  guard.setActive(loop);
  guard.timeout.connect([&] {
    timedOut = true;
    loop.exit();
  });
  guard.start(limitMs);
  loop.run();
  EXPECT_FALSE(timedOut) << "the loop ran into its " << limitMs << " ms limit";
  return !timedOut;
}

/// Runs a loop for about ms: long enough for a wrongly kept wait or timer
/// to fire and show itself.
inline void runFor(Pt::System::MainLoop& loop, int ms) {
  Pt::System::Timer quiet;
  quiet.setActive(loop);
  quiet.timeout.connect([&] { loop.exit(); });
  quiet.start(ms);
  runBounded(loop);
}

}  // namespace PtTest
