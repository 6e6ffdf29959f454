#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Point in local time counted in days since 1899-12-30 00:00; the fraction is the
// time of day. 0 stands for "no date". Stored texts use this form so that a
// date, a time and a date-and-time share one type.
using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// Throws std::invalid_argument for a date or time that does not exist.
TDateTime EncodeDateTime(const TDateTimeParts &Parts);
// False (Result unchanged) for a date or time that does not exist.
bool TryEncodeDateTime(const TDateTimeParts &Parts, TDateTime &Result);
// Rounds to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime Value);

// Clock of the process; tests may replace it (nullptr restores the system clock).
using TNowFunction = std::chrono::system_clock::time_point (*)();
void SetNowFunction(TNowFunction Function);
// Current local time.
TDateTime Now();
// The wall clock that Now reads, as a point: it names moments and never measures a
// duration (it may jump); durations come from std::chrono::steady_clock.
std::chrono::system_clock::time_point WallClockNow();
TDateTime LocalDateTimeFromTimePoint(std::chrono::system_clock::time_point Point);

// Whole days / fraction of the day.
TDateTime DateOf(TDateTime Value);
TDateTime TimeOf(TDateTime Value);
// |Value| <= 1e-12.
bool IsZeroDateTime(TDateTime Value);

// Fixed-width texts "yyyy-mm-dd", "hh:nn:ss", "yyyy-mm-dd hh:nn:ss"; never locale-dependent.
std::string FormatDateText(TDateTime Value);
std::string FormatTimeText(TDateTime Value);
std::string FormatDateTimeText(TDateTime Value);

// 19 characters "yyyy-mm-dd hh:nn:ss" or 10 characters "yyyy-mm-dd", read by position.
// Any other length, a field that is not a number, above 65535 or a date or time that
// does not exist gives 0.
TDateTime ParseDateTimeText(std::string_view Text);
// 12 characters "hh:nn:ss.zzz" or 8 characters "hh:nn:ss"; anything else gives 0.
TDateTime ParseTimeText(std::string_view Text);
