#include <Pt/Any.h>
#include <Pt/Atomic.h>
#include <Pt/ConversionError.h>
#include <Pt/InitLocale.h>
#include <Pt/InvalidTime.h>
#include <Pt/String.h>
#include <Pt/System/Condition.h>
#include <Pt/System/Library.h>
#include <Pt/System/Mutex.h>
#include <Pt/System/Path.h>
#include <Pt/System/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <typeinfo>

namespace {

using namespace Pt::System;

TEST(ThreadTest, RunsCallableAfterStartAndJoins) {
  std::atomic<int> ran{0};
  Thread t([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
  t.start();
  t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_THROW(Thread().start(), std::logic_error);
}

TEST(ThreadTest, AttachedThreadJoinsOnDestruction) {
  std::atomic<bool> finished{false};
  {
    AttachedThread t([&] {
      Thread::sleep(20);
      finished = true;
    });
    t.start();
  }
  EXPECT_TRUE(finished.load());
}

TEST(ThreadTest, MemberFunctionAndSleep) {
  struct Worker {
    std::atomic<int> n{0};
    void run() { ++n; }
  } w;
  AttachedThread t(w, &Worker::run);
  t.start();
  t.join();
  EXPECT_EQ(w.n.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  Thread::sleep(15);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
}

TEST(MutexTest, ScopedLockReleasesOnEveryPath) {
  Mutex m;
  try {
    MutexLock lock(m);
    EXPECT_FALSE(m.tryLock());
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(m.tryLock());
  m.unlockNoThrow();
  MutexLock deferred(m, kDeferLock);
  EXPECT_FALSE(deferred.isLocked());
  deferred.lock();
  EXPECT_TRUE(deferred.isLocked());
  deferred.unlock();
  EXPECT_TRUE(m.tryLock());
  m.unlock();
}

TEST(ConditionTest, SignalWakesWaiterWithoutLostWakeUp) {
  Mutex m;
  Condition c;
  bool ready = false;
  std::atomic<bool> woke{false};
  AttachedThread waiter([&] {
    MutexLock lock(m);
    while (!ready) c.wait(lock);
    woke = true;
  });
  waiter.start();
  {
    MutexLock lock(m);
    ready = true;
    c.signal();
  }
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(ConditionTest, TimedWaitTimesOutAndBroadcastWakesAll) {
  Mutex m;
  Condition c;
  {
    MutexLock lock(m);
    EXPECT_FALSE(c.wait(lock, 10));
    EXPECT_TRUE(lock.isLocked());
  }
  int waiting = 0, released = 0;
  bool go = false;
  AttachedThread a([&] {
    MutexLock lock(m);
    ++waiting;
    while (!go) c.wait(lock);
    ++released;
  });
  AttachedThread b([&] {
    MutexLock lock(m);
    ++waiting;
    while (!go) c.wait(lock);
    ++released;
  });
  a.start();
  b.start();
  for (;;) {
    MutexLock lock(m);
    if (waiting == 2) {
      go = true;
      c.broadcast();
      break;
    }
    lock.unlock();
    Thread::sleep(1);
  }
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
}

TEST(AtomicTest, GetSeesSet) {
  std::atomic<int> v{0};
  Pt::atomicSet(v, 5);
  EXPECT_EQ(Pt::atomicGet(v), 5);
}

TEST(LibraryTest, OpenResolveClose) {
  Library lib;
  EXPECT_FALSE(lib.isOpen());
  EXPECT_EQ(lib.resolve("kivoPtTestAnswer"), nullptr);
  lib.open(Path(KIVO_PT_TESTLIB));
  ASSERT_TRUE(lib.isOpen());
  auto fn = reinterpret_cast<int (*)()>(lib.resolve("kivoPtTestAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(lib.resolve("noSuchSymbol"), nullptr);
  Library moved(std::move(lib));
  EXPECT_FALSE(lib.isOpen());
  EXPECT_TRUE(moved.isOpen());
  moved.close();
  EXPECT_FALSE(moved.isOpen());
}

TEST(LibraryTest, OpenFailureCarriesLoaderMessage) {
  try {
    Library lib(Path("/nonexistent/libnothing.so"));
    FAIL() << "open succeeded";
  } catch (const OpenLibraryFailed& e) {
    EXPECT_NE(std::string(e.what()).find("libnothing.so"), std::string::npos) << e.what();
  }
}

TEST(PathTest, AppendAndDirName) {
  struct Row {
    const char *path, *dir, *base;
  } rows[] = {
      {"/opt/app/unit.img", "/opt/app", "unit.img"},
      {"unit.img", ".", "unit.img"},
      {"/unit.img", "/", "unit.img"},
      {"rel/dir/", "rel", "dir"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Path(r.path).dirName().narrow(), r.dir);
    EXPECT_EQ(Path(r.path).baseName().narrow(), r.base);
  }
  EXPECT_EQ(Path("/opt").append("lib.so").narrow(), "/opt/lib.so");
  EXPECT_EQ(Path("/opt/").append("/lib.so").narrow(), "/opt/lib.so");
  EXPECT_EQ(Path("").append("lib.so").narrow(), "lib.so");
  EXPECT_EQ(Path("a").append("").narrow(), "a");
}

TEST(StringTest, NarrowAndWiden) {
  const Pt::String text = U"Grüße \u20AC";
  EXPECT_EQ(Pt::narrow(text), "Gr\xFC\xDF" "e ?");
  EXPECT_EQ(Pt::widen("Gr\xFC\xDF" "e"), U"Grüße");
  EXPECT_EQ(Pt::narrow(Pt::widen(std::string("\x00\xFF", 2))), std::string("\x00\xFF", 2));
}

TEST(AnyTest, HoldsValueAndWrongTypeIsBadCast) {
  Pt::Any a(std::string("bytes"));
  EXPECT_TRUE(a.holds<std::string>());
  EXPECT_EQ(a.get<std::string>(), "bytes");
  EXPECT_THROW(a.get<unsigned>(), std::bad_cast);
  a = 7u;
  EXPECT_EQ(a.get<unsigned>(), 7u);
  EXPECT_FALSE(Pt::Any().holds<int>());
  EXPECT_TRUE(Pt::Any().empty());
}

TEST(ExceptionTest, MessagesAndBases) {
  const std::exception& c = Pt::ConversionError();
  EXPECT_STREQ(c.what(), "conversion failed");
  EXPECT_STREQ(Pt::ConversionError("other").what(), "other");
  EXPECT_THROW(throw Pt::InvalidTime(), std::exception);
}

TEST(InitLocaleTest, ImbuedStreamIgnoresGlobalLocale) {
  static const Pt::InitLocale init;
  std::ostringstream s;
  init.imbue(s);
  s << 1234567.5;
  EXPECT_EQ(s.str(), "1.23457e+06");
  std::ostringstream n;
  init.imbue(n);
  n << 1000000;
  EXPECT_EQ(n.str(), "1000000");
}

}  // namespace
