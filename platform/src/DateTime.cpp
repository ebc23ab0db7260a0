#include <Pt/DateTime.h>
#include <Pt/InvalidTime.h>
#include <Pt/System/Clock.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace Pt {

namespace {

using namespace std::chrono;

// Julian day number of 1970-01-01, the origin of sys_days.
constexpr long kJulianDayOfEpoch = 2440588;

}  // namespace

// Gregorian dates repeat every 400 years, which are exactly this many days.
// Reducing by whole cycles keeps every year within <chrono>'s range, so any
// year, month and day give a defined day number.
constexpr long long kDaysPer400Years = 146097;

static long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void greg2jul(unsigned& julianDay, int year, unsigned month, unsigned day) {
  long long y = year;
  // A month outside 1..12 carries into the year; a day past the month's end
  // runs on into the following months.
  const long long m0 = static_cast<long long>(month) - 1;
  y += floorDiv(m0, 12);
  const unsigned m = static_cast<unsigned>(m0 - floorDiv(m0, 12) * 12) + 1;
  const long long cycles = floorDiv(y - 2000, 400);
  const int reduced = static_cast<int>(y - cycles * 400);
  const sys_days first{std::chrono::year{reduced} / std::chrono::month{m} / std::chrono::day{1}};
  const long long n = first.time_since_epoch().count() + (static_cast<long long>(day) - 1) +
                      cycles * kDaysPer400Years + kJulianDayOfEpoch;
  julianDay = static_cast<unsigned>(n);
}

void jul2greg(unsigned julianDay, int& year, unsigned& month, unsigned& day) {
  const long long n = static_cast<long long>(julianDay) - kJulianDayOfEpoch;
  // Day numbers from 2000-03-01 onwards, in whole 400-year cycles.
  const long long base = sys_days{std::chrono::year{2000} / March / 1}.time_since_epoch().count();
  const long long cycles = floorDiv(n - base, kDaysPer400Years);
  const year_month_day ymd{sys_days{days{n - cycles * kDaysPer400Years}}};
  year = static_cast<int>(static_cast<int>(ymd.year()) + cycles * 400);
  month = static_cast<unsigned>(ymd.month());
  day = static_cast<unsigned>(ymd.day());
}

DateTime::DateTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                   unsigned msec)
    : year_(year), month_(month), day_(day), hour_(hour), minute_(minute), second_(second), msec_(msec) {
  const year_month_day ymd{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || msec > 999) throw InvalidTime();
}

DateTime DateTime::fromMSecsSinceEpoch(std::int64_t ms) {
  const sys_time<milliseconds> t{milliseconds{ms}};
  const auto dayStart = floor<days>(t);
  const year_month_day ymd{dayStart};
  const hh_mm_ss<milliseconds> tod{t - dayStart};
  DateTime r;
  r.year_ = static_cast<int>(ymd.year());
  r.month_ = static_cast<unsigned>(ymd.month());
  r.day_ = static_cast<unsigned>(ymd.day());
  r.hour_ = static_cast<unsigned>(tod.hours().count());
  r.minute_ = static_cast<unsigned>(tod.minutes().count());
  r.second_ = static_cast<unsigned>(tod.seconds().count());
  r.msec_ = static_cast<unsigned>(tod.subseconds().count());
  return r;
}

std::int64_t DateTime::msecsSinceEpoch() const {
  const sys_days d{std::chrono::year{year_} / std::chrono::month{month_} / std::chrono::day{day_}};
  return duration_cast<milliseconds>(d.time_since_epoch()).count() + msecsOfDay();
}

unsigned DateTime::julianDay() const {
  unsigned jd = 0;
  greg2jul(jd, year_, month_, day_);
  return jd;
}

std::string DateTime::toIsoString() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", year_, month_, day_, hour_, minute_, second_,
                msec_);
  return buf;
}

namespace System {

std::int64_t Clock::getSystemTicks() {
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

DateTime Clock::getSystemTime() {
  return DateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

DateTime Clock::getLocalTime() {
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return DateTime(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec > 59 ? 59 : local.tm_sec), static_cast<unsigned>(ms < 0 ? 0 : ms));
}

}  // namespace System

}  // namespace Pt
