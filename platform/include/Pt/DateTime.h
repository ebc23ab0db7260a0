#pragma once

#include <Pt/Api.h>

#include <cstdint>
#include <string>

namespace Pt {

/// Day number of a proleptic Gregorian date (the Julian day number:
/// 2000-01-01 is 2451545). Dates before the origin of the day count wrap
/// as unsigned arithmetic does; only differences are meaningful there.
KIVO_PT_API void greg2jul(unsigned& julianDay, int year, unsigned month, unsigned day);
/// The proleptic Gregorian date of a day number.
KIVO_PT_API void jul2greg(unsigned julianDay, int& year, unsigned& month, unsigned& day);

/// A calendar date and time of day to the millisecond, without a zone.
/// A plain value: copy freely, any thread.
class KIVO_PT_API DateTime {
public:
  DateTime() = default;
  /// Throws Pt::InvalidTime if a part is out of range.
  DateTime(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0, unsigned second = 0,
           unsigned msec = 0);

  /// From milliseconds since 1970-01-01 00:00:00.
  static DateTime fromMSecsSinceEpoch(std::int64_t ms);
  std::int64_t msecsSinceEpoch() const;

  int year() const { return year_; }
  unsigned month() const { return month_; }
  unsigned day() const { return day_; }
  unsigned hour() const { return hour_; }
  unsigned minute() const { return minute_; }
  unsigned second() const { return second_; }
  unsigned msec() const { return msec_; }

  unsigned julianDay() const;
  /// Milliseconds since midnight.
  std::uint32_t msecsOfDay() const { return ((hour_ * 60u + minute_) * 60u + second_) * 1000u + msec_; }

  /// "YYYY-MM-DDTHH:MM:SS.mmm"
  std::string toIsoString() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime& a, const DateTime& b) { return a.msecsSinceEpoch() <=> b.msecsSinceEpoch(); }

private:
  int year_ = 1970;
  unsigned month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0, msec_ = 0;
};

}  // namespace Pt
