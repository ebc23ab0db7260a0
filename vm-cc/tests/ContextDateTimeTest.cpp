#include <kivo/vm/Context.h>

#include "TestContext.h"

#include <Pt/InvalidTime.h>
#include <Pt/System/Clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using kivo::vm::testing::TestContext;

constexpr std::int64_t kUsPerHour = 3600000000;
constexpr std::int64_t kUsPerDay = 86400000000;

constexpr std::uint64_t tod(std::uint64_t h, std::uint64_t m, std::uint64_t s, std::uint64_t ms) {
  return h << 32 | m << 24 | s << 16 | ms;
}

constexpr std::uint64_t date(std::uint64_t y, std::uint64_t m, std::uint64_t d) { return y << 16 | m << 8 | d; }

// A DATE_AND_TIME as compiled code stores it: time word, then date word.
struct DateAndTime {
  std::uint64_t words[2];

  unsigned char const* bytes() const { return reinterpret_cast<unsigned char const*>(words); }
};

DateAndTime dt(std::uint64_t y, std::uint64_t mo, std::uint64_t d, std::uint64_t h, std::uint64_t mi,
               std::uint64_t s, std::uint64_t ms) {
  return {{tod(h, mi, s, ms), date(y, mo, d)}};
}

// Readable form for failure messages: "YYYY-MM-DD HH:MM:SS.mmm".
std::string show(unsigned char const* bytes) {
  std::uint64_t w[2];
  std::memcpy(w, bytes, sizeof w);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned(w[1] >> 16 & 0xffff),
                unsigned(w[1] >> 8 & 0xff), unsigned(w[1] & 0xff), unsigned(w[0] >> 32), unsigned(w[0] >> 24 & 0xff),
                unsigned(w[0] >> 16 & 0xff), unsigned(w[0] & 0xffff));
  return text;
}

class ContextDateTimeTest : public ::testing::Test {
protected:
  TestContext context;
};

TEST_F(ContextDateTimeTest, TimeOfDayArithmeticWrapsAroundTheDay) {
  struct Row {
    char const* name;
    bool subtract;
    std::uint64_t tod;
    std::int64_t time;
    std::uint64_t expected;
  } const rows[] = {
      {"23:30 + 1 h", false, tod(23, 30, 0, 0), kUsPerHour, tod(0, 30, 0, 0)},
      {"01:00 - 2 h", true, tod(1, 0, 0, 0), 2 * kUsPerHour, tod(23, 0, 0, 0)},
      {"23:59:59.999 + 1 ms", false, tod(23, 59, 59, 999), 1000, tod(0, 0, 0, 0)},
      {"00:00 - 1 ms", true, tod(0, 0, 0, 0), 1000, tod(23, 59, 59, 999)},
      {"milliseconds kept", false, tod(10, 0, 0, 500), 0, tod(10, 0, 0, 500)},
      {"parts of a millisecond dropped", false, tod(10, 0, 0, 0), 1999, tod(10, 0, 0, 1)},
      {"negative TIME added", false, tod(0, 0, 0, 0), -1, tod(23, 59, 59, 999)},
      {"many days ahead", false, tod(12, 0, 0, 0), 3 * kUsPerDay + kUsPerHour, tod(13, 0, 0, 0)},
      {"many days back", true, tod(12, 0, 0, 0), 10 * kUsPerDay + 13 * kUsPerHour, tod(23, 0, 0, 0)},
      {"negative TIME subtracted", true, tod(23, 0, 0, 0), -2 * kUsPerHour, tod(1, 0, 0, 0)},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t result = 0;
    if (row.subtract)
      context.subTOD(row.tod, row.time, result);
    else
      context.addTOD(row.tod, row.time, result);
    EXPECT_EQ(result, row.expected);
  }
}

TEST_F(ContextDateTimeTest, DifferencesOfTimesOfDayAndDates) {
  std::uint64_t diff = 0;
  context.subTodTod(tod(13, 45, 30, 250), tod(12, 0, 0, 0), diff);
  EXPECT_EQ(diff, std::uint64_t{6330250000});
  context.subTodTod(tod(0, 0, 0, 1), tod(0, 0, 1, 0), diff);
  EXPECT_EQ(static_cast<std::int64_t>(diff), -999000);

  std::int64_t time = 0;
  context.subDate(date(2024, 3, 1), date(2024, 2, 28), time);
  EXPECT_EQ(time, 2 * kUsPerDay);
  context.subDate(date(2023, 3, 1), date(2024, 3, 1), time);
  EXPECT_EQ(time, -366 * kUsPerDay);
  context.subDate(date(2024, 3, 15), date(2024, 3, 15), time);
  EXPECT_EQ(time, 0);
}

TEST_F(ContextDateTimeTest, DateAndTimeArithmeticCarriesWholeDays) {
  struct Row {
    char const* name;
    bool subtract;
    DateAndTime from;
    std::int64_t time;
    DateAndTime expected;
  } const rows[] = {
      {"into a leap day", false, dt(2024, 2, 28, 23, 0, 0, 0), 2 * kUsPerHour, dt(2024, 2, 29, 1, 0, 0, 0)},
      {"back into a leap day", true, dt(2024, 3, 1, 0, 30, 0, 0), kUsPerHour, dt(2024, 2, 29, 23, 30, 0, 0)},
      {"carry at exactly one day", false, dt(2023, 12, 31, 23, 0, 0, 0), kUsPerHour, dt(2024, 1, 1, 0, 0, 0, 0)},
      {"negative TIME of -25 h", false, dt(2024, 3, 15, 12, 0, 0, 0), -25 * kUsPerHour,
       dt(2024, 3, 14, 11, 0, 0, 0)},
      {"subtract a negative TIME", true, dt(2024, 3, 15, 12, 0, 0, 0), -25 * kUsPerHour,
       dt(2024, 3, 16, 13, 0, 0, 0)},
      {"borrow at midnight", true, dt(2024, 1, 1, 0, 0, 0, 0), 1000, dt(2023, 12, 31, 23, 59, 59, 999)},
      {"a leap year ahead", false, dt(2024, 1, 1, 6, 7, 8, 9), 366 * kUsPerDay, dt(2025, 1, 1, 6, 7, 8, 9)},
      {"parts of a millisecond dropped", false, dt(2024, 1, 1, 0, 0, 0, 0), -999, dt(2024, 1, 1, 0, 0, 0, 0)},
      {"whole days and a rest", true, dt(2000, 3, 1, 0, 0, 0, 0), 2 * kUsPerDay + 1000,
       dt(2000, 2, 27, 23, 59, 59, 999)},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned char result[16];
    std::memset(result, 0xee, sizeof result);
    if (row.subtract)
      context.subDT(row.from.words, row.time, result);
    else
      context.addDT(row.from.words, row.time, result);
    EXPECT_EQ(show(result), show(row.expected.bytes()));
    EXPECT_EQ(std::memcmp(result, row.expected.bytes(), sizeof result), 0);
  }
}

TEST_F(ContextDateTimeTest, DifferenceOfDatesAndTimes) {
  std::int64_t time = 1;
  const DateAndTime a = dt(2024, 3, 15, 13, 45, 30, 250);
  context.subDtDt(a.words, a.words, time);
  EXPECT_EQ(time, 0);
  const DateAndTime dayEarlier = dt(2024, 3, 14, 13, 45, 30, 250);
  context.subDtDt(dayEarlier.words, a.words, time);
  EXPECT_EQ(time, -kUsPerDay);
  const DateAndTime newYear = dt(2025, 1, 1, 0, 0, 0, 0);
  const DateAndTime lastMs = dt(2024, 12, 31, 23, 59, 59, 999);
  context.subDtDt(newYear.words, lastMs.words, time);
  EXPECT_EQ(time, 1000);
}

TEST_F(ContextDateTimeTest, InvalidTimePartsAreRefused) {
  const std::uint64_t badTimes[] = {tod(24, 0, 0, 0), tod(0, 60, 0, 0), tod(0, 0, 60, 0), tod(0, 0, 0, 1000)};
  const DateAndTime good = dt(2024, 3, 15, 0, 0, 0, 0);
  for (std::uint64_t bad : badTimes) {
    SCOPED_TRACE(bad);
    const DateAndTime value{{bad, date(2024, 3, 15)}};
    unsigned char result[16] = {};
    std::int64_t time = 7;
    EXPECT_THROW(context.addDT(value.words, 0, result), Pt::InvalidTime);
    EXPECT_THROW(context.subDT(value.words, 0, result), Pt::InvalidTime);
    EXPECT_THROW(context.subDtDt(value.words, good.words, time), Pt::InvalidTime);
    EXPECT_THROW(context.subDtDt(good.words, value.words, time), Pt::InvalidTime);
    float f = 0;
    double d = 0;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    EXPECT_THROW(context.DT2No(value.bytes(), f), Pt::InvalidTime);
    EXPECT_THROW(context.DT2No(value.bytes(), d), Pt::InvalidTime);
    EXPECT_THROW(context.DT2No(value.bytes(), i), Pt::InvalidTime);
    EXPECT_THROW(context.DT2No(value.bytes(), u), Pt::InvalidTime);
  }
  // The time-of-day members never validate.
  std::uint64_t result = 0;
  EXPECT_NO_THROW(context.addTOD(tod(25, 61, 61, 1001), 0, result));
}

TEST_F(ContextDateTimeTest, ConcatenationAndExtractionKeepTheWords) {
  unsigned char result[16];
  const unsigned day = static_cast<unsigned>(date(2024, 3, 15));
  const std::uint64_t time = tod(13, 45, 30, 250);
  context.concatDateTOD(day, time, result);
  const DateAndTime expected{{time, day}};
  EXPECT_EQ(std::memcmp(result, expected.bytes(), sizeof result), 0);
  // Neither validates: out-of-range parts pass through unchanged.
  std::uint64_t extracted = 0;
  context.DT2TOD(tod(99, 99, 99, 9999), extracted);
  EXPECT_EQ(extracted, tod(99, 99, 99, 9999));
}

TEST_F(ContextDateTimeTest, SecondsSince1970InEveryResultType) {
  struct Row {
    char const* name;
    DateAndTime value;
    double seconds;
    std::int64_t whole;
    std::uint64_t unsignedWhole;
  } const rows[] = {
      {"origin", dt(1970, 1, 1, 0, 0, 0, 0), 0.0, 0, 0},
      {"1.5 s", dt(1970, 1, 1, 0, 0, 1, 500), 1.5, 1, 1},
      {"a day later", dt(1970, 1, 2, 0, 0, 0, 0), 86400.0, 86400, 86400},
      {"half a second before", dt(1969, 12, 31, 23, 59, 59, 500), -0.5, 0, 0},
      {"2.25 s before", dt(1969, 12, 31, 23, 59, 57, 750), -2.25, -2, 0 - std::uint64_t{2}},
      {"2024", dt(2024, 3, 15, 13, 45, 30, 250), 1710510330.25, 1710510330, 1710510330},
      {"1601", dt(1601, 1, 1, 0, 0, 0, 0), -11644473600.0, -11644473600, 0 - std::uint64_t{11644473600}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    float f = 1;
    double d = 1;
    std::int64_t i = 1;
    std::uint64_t u = 1;
    context.DT2No(row.value.bytes(), f);
    context.DT2No(row.value.bytes(), d);
    context.DT2No(row.value.bytes(), i);
    context.DT2No(row.value.bytes(), u);
    EXPECT_EQ(f, static_cast<float>(row.seconds));
    EXPECT_EQ(d, row.seconds);
    EXPECT_EQ(i, row.whole);
    EXPECT_EQ(u, row.unsignedWhole);
  }
}

TEST_F(ContextDateTimeTest, FileTimeBecomesDateAndTime) {
  struct Row {
    char const* name;
    std::uint64_t fileTime;
    DateAndTime expected;
  } const rows[] = {
      {"1601 origin", 0, dt(1601, 1, 1, 0, 0, 0, 0)},
      {"1970 origin", 116444736000000000u, dt(1970, 1, 1, 0, 0, 0, 0)},
      {"parts of a millisecond dropped", 116444736000000000u + 9999, dt(1970, 1, 1, 0, 0, 0, 0)},
      {"last millisecond of a day", 116444736000000000u + 863999990000u, dt(1970, 1, 1, 23, 59, 59, 999)},
      {"2024", 116444736000000000u + 17105103302500000u, dt(2024, 3, 15, 13, 45, 30, 250)},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned char result[16];
    context.fileTime2DtInst(row.fileTime, result);
    EXPECT_EQ(show(result), show(row.expected.bytes()));
    EXPECT_EQ(std::memcmp(result, row.expected.bytes(), sizeof result), 0);
  }
}

TEST_F(ContextDateTimeTest, SystemClocksAgreeWithThePlatform) {
  const std::int64_t ticksBefore = context.getSystemTicks();
  const std::int64_t msOfDay = context.getSystemTime();
  EXPECT_GE(msOfDay, 0);
  EXPECT_LT(msOfDay, 86400000);

  // The 1601-based count reads back through fileTime2DtInst as the
  // platform's current UTC date and time, within a generous bound.
  const std::int64_t before = Pt::System::Clock::getSystemTime().msecsSinceEpoch();
  const std::int64_t fileTime = context.getSystemTime1960();
  const std::int64_t after = Pt::System::Clock::getSystemTime().msecsSinceEpoch();
  EXPECT_EQ(fileTime % 10000, 0) << "not in millisecond steps";
  const std::int64_t ms = (fileTime - 116444736000000000) / 10000;
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  unsigned char result[16];
  context.fileTime2DtInst(static_cast<std::uint64_t>(fileTime), result);
  double seconds = 0;
  context.DT2No(result, seconds);
  EXPECT_EQ(seconds, static_cast<double>(ms) / 1000.0);

  EXPECT_GE(context.getSystemTicks(), ticksBefore);
}

// A driven clock is what the context and its copies read, until it is let go.
TEST_F(ContextDateTimeTest, DrivenTicksReplaceThePlatformClock) {
  std::atomic<std::int64_t> ticks{-5};
  const std::int64_t platformBefore = Pt::System::Clock::getSystemTicks();
  context.driveTicks(&ticks);
  EXPECT_EQ(context.getSystemTicks(), -5);
  ticks.store(123456789);
  TestContext copy(context);
  EXPECT_EQ(context.getSystemTicks(), 123456789);
  EXPECT_EQ(copy.getSystemTicks(), 123456789);
  context.driveTicks(nullptr);
  EXPECT_GE(context.getSystemTicks(), platformBefore);
  EXPECT_EQ(copy.getSystemTicks(), 123456789);
}

}  // namespace
