/*
 * Converts between a TDateTime, its calendar parts and fixed-width text, and reads the wall clock.
 * Building a value from parts or text goes through TryEncodeDateTime, whose ValidParts check turns
 * a bad field into a failure, an exception or 0 depending on the caller. The date and time
 * formatters go through DecodeDateTime instead. Now takes its moment from WallClockNow, so a
 * function set with SetNowFunction governs both.
 */
#include "General.DateTime.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace {

using namespace std::chrono;

constexpr sys_days Epoch = sys_days{year{1899} / December / 30};
constexpr double MsPerDay = 86400000.0;

TNowFunction NowFunction = nullptr;

bool ValidParts(const TDateTimeParts &P) {
  year_month_day Date{year{P.Year}, month{static_cast<unsigned>(P.Month)},
                      day{static_cast<unsigned>(P.Day)}};
  // Date.ok() refuses days the month lacks, such as 30 February. The -1 that Field returns for
  // unreadable text fails these ranges too, so parsers need no check of their own.
  return P.Year >= 1 && P.Year <= 9999 && P.Month >= 1 && P.Month <= 12 && P.Day >= 1 &&
         Date.ok() && P.Hour >= 0 && P.Hour < 24 && P.Minute >= 0 && P.Minute < 60 &&
         P.Second >= 0 && P.Second < 60 && P.MilliSecond >= 0 && P.MilliSecond < 1000;
}

// Characters [First, First + Count) of Text (First counted from 1) as a number, or -1.
int Field(std::string_view Text, size_t First, size_t Count) {
  const char *Begin = Text.data() + First - 1;
  unsigned Value = 0;
  auto [End, Error] = std::from_chars(Begin, Begin + Count, Value);
  // from_chars stops at the first character that is no digit, so "1:" reads as 1 with End short of
  // the field and is refused. Field does not know where Text ends; callers check the length first.
  if (Error != std::errc() || End != Begin + Count || Value > 65535)
    return -1;
  return static_cast<int>(Value);
}

std::string Digits(int Value, int Width) {
  std::string Text = std::to_string(Value);
  return std::string(Text.size() < static_cast<size_t>(Width) ? Width - Text.size() : 0, '0') +
         Text;
}

} // namespace

bool TryEncodeDateTime(const TDateTimeParts &Parts, TDateTime &Result) {
  if (!ValidParts(Parts))
    return false;
  sys_days Date{year{Parts.Year} / month{static_cast<unsigned>(Parts.Month)} /
                day{static_cast<unsigned>(Parts.Day)}};
  double Days = static_cast<double>((Date - Epoch).count());
  double Ms =
      ((Parts.Hour * 60.0 + Parts.Minute) * 60.0 + Parts.Second) * 1000.0 + Parts.MilliSecond;
  // 1900-01-01 12:00 is 2 days after Epoch plus half a day: 2.5. Before Epoch the time still
  // counts forward: 1899-12-29 18:00 is -1 + 0.75 = -0.25.
  Result = Days + Ms / MsPerDay;
  return true;
}

TDateTime EncodeDateTime(const TDateTimeParts &Parts) {
  TDateTime Result = 0;
  if (!TryEncodeDateTime(Parts, Result))
    throw std::invalid_argument("Invalid date or time");
  return Result;
}

TDateTimeParts DecodeDateTime(TDateTime Value) {
  // Rounding the whole value before splitting it lets 23:59:59.9996 carry into the next day
  // instead of yielding 1000 milliseconds.
  int64_t TotalMs = std::llround(Value * MsPerDay);
  int64_t Days = TotalMs / 86400000;
  int64_t Ms = TotalMs % 86400000;
  // Division truncates toward zero, so a value before Epoch leaves a negative remainder. -0.25
  // gives day 0 and -21600000 ms, which becomes day -1 and 64800000 ms, or 18:00.
  if (Ms < 0) {
    Ms += 86400000;
    --Days;
  }
  year_month_day Date{Epoch + days{Days}};
  TDateTimeParts Parts;
  Parts.Year = static_cast<int>(Date.year());
  Parts.Month = static_cast<int>(static_cast<unsigned>(Date.month()));
  Parts.Day = static_cast<int>(static_cast<unsigned>(Date.day()));
  Parts.Hour = static_cast<int>(Ms / 3600000);
  Parts.Minute = static_cast<int>(Ms / 60000 % 60);
  Parts.Second = static_cast<int>(Ms / 1000 % 60);
  Parts.MilliSecond = static_cast<int>(Ms % 1000);
  return Parts;
}

void SetNowFunction(TNowFunction Function) {
  NowFunction = Function;
}

TDateTime LocalDateTimeFromTimePoint(system_clock::time_point Point) {
  std::time_t Seconds = system_clock::to_time_t(Point);
  if (system_clock::from_time_t(Seconds) > Point)
    --Seconds; // to_time_t may round up
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  auto Ms = duration_cast<milliseconds>(Point - system_clock::from_time_t(Seconds)).count();
  // tm_sec may be 60 in a leap second, which EncodeDateTime would refuse with an exception.
  TDateTimeParts Parts{Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,
                       Local.tm_hour,        Local.tm_min,     std::min(Local.tm_sec, 59),
                       static_cast<int>(Ms)};
  return EncodeDateTime(Parts);
}

TDateTime Now() {
  return LocalDateTimeFromTimePoint(WallClockNow());
}

system_clock::time_point WallClockNow() {
  return NowFunction ? NowFunction() : system_clock::now();
}

TDateTime DateOf(TDateTime Value) {
  return std::trunc(Value);
}

TDateTime TimeOf(TDateTime Value) {
  return Value - std::trunc(Value);
}

bool IsZeroDateTime(TDateTime Value) {
  return std::fabs(Value) <= 1e-12;
}

std::string FormatDateText(TDateTime Value) {
  TDateTimeParts P = DecodeDateTime(Value);
  return Digits(P.Year, 4) + "-" + Digits(P.Month, 2) + "-" + Digits(P.Day, 2);
}

std::string FormatTimeText(TDateTime Value) {
  // Milliseconds are cut off, not rounded: 12:00:00.999 shows as 12:00:00.
  TDateTimeParts P = DecodeDateTime(Value);
  return Digits(P.Hour, 2) + ":" + Digits(P.Minute, 2) + ":" + Digits(P.Second, 2);
}

std::string FormatDateTimeText(TDateTime Value) {
  return FormatDateText(Value) + " " + FormatTimeText(Value);
}

TDateTime ParseDateTimeText(std::string_view Text) {
  // These lengths keep every Field call below inside Text. The separators between the fields are
  // not looked at.
  if (Text.size() != 19 && Text.size() != 10)
    return 0;
  TDateTimeParts P;
  P.Year = Field(Text, 1, 4);
  P.Month = Field(Text, 6, 2);
  P.Day = Field(Text, 9, 2);
  if (Text.size() == 19) {
    P.Hour = Field(Text, 12, 2);
    P.Minute = Field(Text, 15, 2);
    P.Second = Field(Text, 18, 2);
  }
  TDateTime Result = 0;
  return TryEncodeDateTime(P, Result) ? Result : 0;
}

TDateTime ParseTimeText(std::string_view Text) {
  if (Text.size() != 12 && Text.size() != 8)
    return 0;
  // The date stays at its default, 1899-12-30, which is day 0, so "06:00:00" gives 0.25.
  TDateTimeParts P;
  P.Hour = Field(Text, 1, 2);
  P.Minute = Field(Text, 4, 2);
  P.Second = Field(Text, 7, 2);
  if (Text.size() == 12)
    P.MilliSecond = Field(Text, 10, 3);
  TDateTime Result = 0;
  return TryEncodeDateTime(P, Result) ? TimeOf(Result) : 0;
}
