#include <Pt/DateTime.h>
#include <Pt/InvalidTime.h>
#include <Pt/System/Clock.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(DateTimeTest, KnownJulianDayNumbers) {
  struct Row {
    int y;
    unsigned m, d, jd;
  } rows[] = {
      {2000, 1, 1, 2451545}, {1970, 1, 1, 2440588}, {1601, 1, 1, 2305814},
      {9999, 12, 31, 5373484}, {2024, 2, 29, 2460370}, {1900, 3, 1, 2415080},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.jd);
    unsigned jd = 0;
    Pt::greg2jul(jd, r.y, r.m, r.d);
    EXPECT_EQ(jd, r.jd);
    int y = 0;
    unsigned m = 0, d = 0;
    Pt::jul2greg(r.jd, y, m, d);
    EXPECT_EQ(y, r.y);
    EXPECT_EQ(m, r.m);
    EXPECT_EQ(d, r.d);
  }
}

TEST(DateTimeTest, RoundTripEveryDayFrom1601To9999) {
  using namespace std::chrono;
  unsigned first = 0, last = 0;
  Pt::greg2jul(first, 1601, 1, 1);
  Pt::greg2jul(last, 9999, 12, 31);
  sys_days expected = sys_days{year{1601} / January / 1};
  for (unsigned jd = first; jd <= last; ++jd, expected += days{1}) {
    int y;
    unsigned m, d;
    Pt::jul2greg(jd, y, m, d);
    const year_month_day ymd{expected};
    ASSERT_EQ(y, int(ymd.year())) << jd;
    ASSERT_EQ(m, unsigned(ymd.month())) << jd;
    ASSERT_EQ(d, unsigned(ymd.day())) << jd;
    unsigned back = 0;
    Pt::greg2jul(back, y, m, d);
    ASSERT_EQ(back, jd);
  }
}

TEST(DateTimeTest, OutOfRangePartsStillGiveADayNumber) {
  unsigned feb30 = 0, mar2 = 0, month13 = 0, nextJan = 0, big = 0, bigNext = 0;
  Pt::greg2jul(feb30, 2023, 2, 30);
  Pt::greg2jul(mar2, 2023, 3, 2);
  EXPECT_EQ(feb30, mar2);
  Pt::greg2jul(month13, 2023, 13, 1);
  Pt::greg2jul(nextJan, 2024, 1, 1);
  EXPECT_EQ(month13, nextJan);
  // Years beyond what a 16-bit field of <chrono> holds.
  Pt::greg2jul(big, 65535, 12, 31);
  Pt::greg2jul(bigNext, 65536, 1, 1);
  EXPECT_EQ(bigNext - big, 1u);
  int y;
  unsigned m, d;
  Pt::jul2greg(big, y, m, d);
  EXPECT_EQ(y, 65535);
  EXPECT_EQ(m, 12u);
  EXPECT_EQ(d, 31u);
}

TEST(DateTimeTest, DateTimeValidatesAndConverts) {
  EXPECT_THROW(Pt::DateTime(2023, 2, 29), Pt::InvalidTime);
  EXPECT_THROW(Pt::DateTime(2023, 1, 1, 24), Pt::InvalidTime);
  EXPECT_THROW(Pt::DateTime(2023, 1, 1, 0, 60), Pt::InvalidTime);
  EXPECT_THROW(Pt::DateTime(2023, 1, 1, 0, 0, 0, 1000), Pt::InvalidTime);
  const Pt::DateTime t(2024, 3, 15, 13, 45, 30, 250);
  EXPECT_EQ(t.msecsOfDay(), ((13u * 60 + 45) * 60 + 30) * 1000 + 250);
  EXPECT_EQ(t.toIsoString(), "2024-03-15T13:45:30.250");
  EXPECT_EQ(Pt::DateTime::fromMSecsSinceEpoch(t.msecsSinceEpoch()), t);
  EXPECT_EQ(Pt::DateTime::fromMSecsSinceEpoch(-1), Pt::DateTime(1969, 12, 31, 23, 59, 59, 999));
  EXPECT_LT(Pt::DateTime(2024, 3, 15), t);
}

TEST(DateTimeTest, ClocksAreSane) {
  const auto a = Pt::System::Clock::getSystemTicks();
  const auto b = Pt::System::Clock::getSystemTicks();
  EXPECT_LE(a, b);
  const auto now = Pt::System::Clock::getSystemTime();
  const auto sysMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now.msecsSinceEpoch() - sysMs), 5000);
  const auto local = Pt::System::Clock::getLocalTime();
  EXPECT_LT(std::abs(local.msecsSinceEpoch() - sysMs), 15 * 3600 * 1000LL);
}

}  // namespace
