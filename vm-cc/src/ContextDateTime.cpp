#include <kivo/vm/Context.h>

#include <Pt/DateTime.h>
#include <Pt/InvalidTime.h>
#include <Pt/System/Clock.h>

#include <cstdint>
#include <cstring>

namespace kivo::vm {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kUsPerDay = 86400000000;
constexpr std::int64_t kFileTimePerDay = 864000000000;
constexpr std::uint64_t kFileTimePerMs = 10000;

// The unpacked fields of a TIME_OF_DAY word. Hours take the whole upper
// half, so unvalidated words keep every bit they carry.
struct TimeParts {
  std::uint64_t hours, minutes, seconds, msec;
};

TimeParts unpackTime(std::uint64_t tod) {
  return {tod >> 32, (tod >> 24) & 0xffu, (tod >> 16) & 0xffu, tod & 0xffffu};
}

bool isValid(TimeParts const& t) { return t.hours < 24 && t.minutes < 60 && t.seconds < 60 && t.msec < 1000; }

// Unsigned so that out-of-range words wrap instead of overflowing; callers
// reinterpret the result as signed.
std::uint64_t secondsOfDay(TimeParts const& t) { return (t.hours * 60 + t.minutes) * 60 + t.seconds; }
std::uint64_t microsOf(std::uint64_t tod) {
  const TimeParts t = unpackTime(tod);
  return secondsOfDay(t) * 1000000 + t.msec * 1000;
}

std::int64_t validMsOfDay(std::uint64_t tod) {
  const TimeParts t = unpackTime(tod);
  if (!isValid(t)) throw Pt::InvalidTime();
  return static_cast<std::int64_t>(secondsOfDay(t) * 1000 + t.msec);
}

// ms lies in [0, one day), so 32-bit arithmetic holds it.
std::uint64_t packMsOfDay(std::int64_t ms) {
  const auto m = static_cast<std::uint32_t>(ms);
  const std::uint64_t hours = m / 3600000u, minutes = m % 3600000u / 60000u, seconds = m / 1000u % 60u;
  return hours << 32 | minutes << 24 | seconds << 16 | m % 1000u;
}

unsigned dayNumber(std::uint64_t date) {
  unsigned julianDay = 0;
  Pt::greg2jul(julianDay, static_cast<int>((date >> 16) & 0xffffu), static_cast<unsigned>((date >> 8) & 0xffu),
               static_cast<unsigned>(date & 0xffu));
  return julianDay;
}

std::uint64_t packDate(unsigned julianDay) {
  int year = 0;
  unsigned month = 0, day = 0;
  Pt::jul2greg(julianDay, year, month, day);
  return (static_cast<std::uint64_t>(static_cast<unsigned>(year) & 0xffffu) << 16) | month << 8 | day;
}

unsigned dayNumberOf(int year, unsigned month, unsigned day) {
  unsigned julianDay = 0;
  Pt::greg2jul(julianDay, year, month, day);
  return julianDay;
}

// Only differences of day numbers matter, so the origins are taken from the
// calendar functions rather than assumed.
unsigned julianDay1601() {
  static const unsigned day = dayNumberOf(1601, 1, 1);
  return day;
}

unsigned julianDay1970() {
  static const unsigned day = dayNumberOf(1970, 1, 1);
  return day;
}

void storeDateAndTime(unsigned char* out, std::uint64_t tod, std::uint64_t date) {
  std::memcpy(out, &tod, sizeof tod);
  std::memcpy(out + sizeof tod, &date, sizeof date);
}

// Moves a DATE_AND_TIME by a TIME. sign is +1 for addDT and -1 for subDT;
// the split into whole days and a rest keeps the day arithmetic exact for
// spans far beyond what the millisecond count of one day could carry.
void shiftDateAndTime(std::uint64_t const* dt, std::int64_t time, int sign, unsigned char* out) {
  const unsigned julianDay = dayNumber(dt[1]);
  const std::int64_t msOfDay = validMsOfDay(dt[0]);
  const std::int64_t ms = time / 1000;
  const std::int64_t days = ms / kMsPerDay;
  const std::int64_t rest = ms - days * kMsPerDay;
  std::int64_t s = sign > 0 ? msOfDay + rest : msOfDay - rest;
  std::int64_t carry = 0;
  if (s < 0) {
    carry = -1;
    s += kMsPerDay;
  } else if (s >= kMsPerDay) {
    carry = 1;
    s -= kMsPerDay;
  }
  const std::uint64_t shift = static_cast<std::uint64_t>(sign > 0 ? days : -days) + static_cast<std::uint64_t>(carry);
  // Day numbers are 32-bit unsigned: the sum wraps as they do.
  const auto newDay = static_cast<unsigned>(julianDay + shift);
  storeDateAndTime(out, packMsOfDay(s), packDate(newDay));
}

std::int64_t msSince1970(unsigned char const* dt) {
  std::uint64_t words[2];
  std::memcpy(words, dt, sizeof words);
  const std::int64_t msOfDay = validMsOfDay(words[0]);
  const std::int64_t days = static_cast<std::int64_t>(dayNumber(words[1])) - julianDay1970();
  return days * kMsPerDay + msOfDay;
}

double secondsSince1970(unsigned char const* dt) { return static_cast<double>(msSince1970(dt)) / 1000.0; }

}  // namespace

void Context::addTOD(std::uint64_t const& tod, std::int64_t const& time, std::uint64_t& result) {
  const auto r = static_cast<std::int64_t>(microsOf(tod) + static_cast<std::uint64_t>(time));
  std::int64_t inDay = r % kUsPerDay;
  if (inDay < 0) inDay += kUsPerDay;
  result = packMsOfDay(inDay / 1000);
}

void Context::subTOD(std::uint64_t const& tod, std::int64_t const& time, std::uint64_t& result) {
  addTOD(tod, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(time)), result);
}

void Context::subTodTod(std::uint64_t const& a, std::uint64_t const& b, std::uint64_t& result) {
  result = microsOf(a) - microsOf(b);
}

void Context::subDate(std::uint64_t const& a, std::uint64_t const& b, std::int64_t& result) {
  const std::int64_t days = static_cast<std::int64_t>(dayNumber(a)) - dayNumber(b);
  result = days * kUsPerDay;
}

void Context::addDT(std::uint64_t const* dt, std::int64_t const& time, unsigned char* result) {
  shiftDateAndTime(dt, time, 1, result);
}

void Context::subDT(std::uint64_t const* dt, std::int64_t const& time, unsigned char* result) {
  shiftDateAndTime(dt, time, -1, result);
}

void Context::subDtDt(std::uint64_t const* a, std::uint64_t const* b, std::int64_t& result) {
  const std::int64_t msA = validMsOfDay(a[0]);
  const std::int64_t msB = validMsOfDay(b[0]);
  const std::int64_t days = static_cast<std::int64_t>(dayNumber(a[1])) - dayNumber(b[1]);
  result = (days * kMsPerDay + msA - msB) * 1000;
}

void Context::concatDateTOD(unsigned const& date, std::uint64_t const& tod, unsigned char* result) {
  storeDateAndTime(result, tod, date);
}

void Context::DT2TOD(std::uint64_t const& dtTime, std::uint64_t& result) { result = dtTime; }

void Context::DT2No(unsigned char const* dt, float& result) { result = static_cast<float>(secondsSince1970(dt)); }

void Context::DT2No(unsigned char const* dt, double& result) { result = secondsSince1970(dt); }

void Context::DT2No(unsigned char const* dt, std::int64_t& result) {
  // Every DATE_AND_TIME lies within ±2^41 seconds, so the truncation is
  // always in range.
  result = static_cast<std::int64_t>(secondsSince1970(dt));
}

void Context::DT2No(unsigned char const* dt, std::uint64_t& result) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double seconds = secondsSince1970(dt);
  if (seconds >= kTwoTo63) {
    result = static_cast<std::uint64_t>(seconds);
  } else {
    // Negative counts are stored modulo 2^64.
    result = static_cast<std::uint64_t>(static_cast<std::int64_t>(seconds));
  }
}

void Context::fileTime2DtInst(std::uint64_t const& fileTime, unsigned char* result) {
  const auto days = static_cast<unsigned>(fileTime / kFileTimePerDay);
  const auto ms = static_cast<std::int64_t>((fileTime / kFileTimePerMs) % kMsPerDay);
  storeDateAndTime(result, packMsOfDay(ms), packDate(julianDay1601() + days));
}

std::int64_t Context::getSystemTicks() {
  if (drivenTicks_ != nullptr) [[unlikely]] return drivenTicks_->load(std::memory_order_relaxed);
  return Pt::System::Clock::getSystemTicks();
}

std::int64_t Context::getSystemTime() { return Pt::System::Clock::getSystemTime().msecsOfDay(); }

std::int64_t Context::getSystemTime1960() {
  const Pt::DateTime now = Pt::System::Clock::getSystemTime();
  const std::int64_t days = static_cast<std::int64_t>(now.julianDay()) - julianDay1601();
  return days * kFileTimePerDay + static_cast<std::int64_t>(now.msecsOfDay()) * static_cast<std::int64_t>(kFileTimePerMs);
}

}  // namespace kivo::vm
