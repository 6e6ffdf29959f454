/*
 * Converts dates, times, numbers and Booleans to and from ISO-style text. The date and time
 * parsers share one position: each Take function reads its part and moves Pos on, then SkipZone
 * insists that at most a time zone is left. Text that does not fit ends in an EStreamError from
 * RaiseConversion. The writers split a TDateTime into parts and append padded digits, so a caller
 * can build a long text in one string.
 */
#include "Common.IsoText.h"

#include "Common.Types.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <strings.h>

namespace {

bool IsValidDate(int Year, int Month, int Day) {
  // Negative numbers must not reach the unsigned casts below. The length of the month is left to
  // ok(): 2024-02-29 passes, 2023-02-29 does not.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1)
    return false;
  using namespace std::chrono;
  return year_month_day{year{Year}, month{unsigned(Month)}, day{unsigned(Day)}}.ok();
}

// Reads exactly Count decimal digits at Pos.
bool TakeDigits(std::string_view Text, size_t &Pos, size_t Count, int &Value) {
  if (Pos + Count > Text.size())
    return false;
  Value = 0;
  for (size_t I = 0; I < Count; ++I) {
    char C = Text[Pos + I];
    if (C < '0' || C > '9')
      return false;
    Value = Value * 10 + (C - '0');
  }
  // Pos moves only on success, but Value may already be overwritten when a later character fails.
  Pos += Count;
  return true;
}

bool IsDigitAt(std::string_view Text, size_t Pos) {
  return Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9';
}

// "Z", "+hh", "+hhmm" or "+hh:mm" (or "-"), which the documents ignore.
bool SkipZone(std::string_view Text, size_t &Pos) {
  if (Pos == Text.size())
    return true;
  if (Text[Pos] == 'Z' || Text[Pos] == 'z')
    return ++Pos == Text.size();
  if (Text[Pos] != '+' && Text[Pos] != '-')
    return false;
  ++Pos;
  // The offset is checked for range and then dropped: "12:00+02:00" reads as 12:00.
  int Hours = 0, Minutes = 0;
  if (!TakeDigits(Text, Pos, 2, Hours))
    return false;
  if (Pos < Text.size() && Text[Pos] == ':')
    ++Pos;
  if (Pos < Text.size() && !TakeDigits(Text, Pos, 2, Minutes))
    return false;
  return Pos == Text.size() && Hours <= 23 && Minutes <= 59;
}

// yyyy-mm-dd or yyyymmdd.
bool TakeDate(std::string_view Text, size_t &Pos, TDateTimeParts &Parts) {
  if (!TakeDigits(Text, Pos, 4, Parts.Year))
    return false;
  // The character after the year settles the form for the whole date, so the mixed "2024-0315" and
  // "202403-15" are both refused.
  bool Dashes = Pos < Text.size() && Text[Pos] == '-';
  if (Dashes)
    ++Pos;
  if (!TakeDigits(Text, Pos, 2, Parts.Month))
    return false;
  if (Dashes && (Pos >= Text.size() || Text[Pos++] != '-'))
    return false;
  if (!TakeDigits(Text, Pos, 2, Parts.Day))
    return false;
  return IsValidDate(Parts.Year, Parts.Month, Parts.Day);
}

// hh[:nn[:ss]] or hh[nn[ss]], with an optional fraction of a second after a
// dot or a comma.
bool TakeTime(std::string_view Text, size_t &Pos, TDateTimeParts &Parts) {
  Parts.Hour = Parts.Minute = Parts.Second = Parts.MilliSecond = 0;
  if (!TakeDigits(Text, Pos, 2, Parts.Hour))
    return false;
  // As with dates, the first separator settles the form for the fields that follow.
  bool Colons = Pos < Text.size() && Text[Pos] == ':';
  auto TakeField = [&](int &Field) {
    if (Colons) {
      if (Pos >= Text.size() || Text[Pos] != ':')
        return false;
      ++Pos;
      return TakeDigits(Text, Pos, 2, Field);
    }
    return IsDigitAt(Text, Pos) && TakeDigits(Text, Pos, 2, Field);
  };
  bool HasSeconds = false;
  // Minutes and seconds may be missing: "12" is 12:00:00 and "1230" is 12:30:00. A colon after the
  // hour makes the minutes compulsory.
  if (TakeField(Parts.Minute))
    HasSeconds = TakeField(Parts.Second);
  else if (Colons)
    return false;
  if (HasSeconds && Pos < Text.size() && (Text[Pos] == '.' || Text[Pos] == ',')) {
    ++Pos;
    if (!IsDigitAt(Text, Pos))
      return false;
    // Digits count 100, 10 and 1 milliseconds, then Scale reaches 0 and further digits are read
    // without effect. So ".5" is 500 and ".1239" is 123: cut off, not rounded, and never 1000.
    int Scale = 100;
    while (IsDigitAt(Text, Pos)) {
      Parts.MilliSecond += (Text[Pos] - '0') * Scale;
      Scale /= 10;
      ++Pos;
    }
  }
  // Hour 24 and the leap second 60 are refused.
  return Parts.Hour <= 23 && Parts.Minute <= 59 && Parts.Second <= 59;
}

// Fmt must contain exactly one %s. Being noreturn, it lets ParseIsoBoolean end without a return
// value.
[[noreturn]] void RaiseConversion(const char *Fmt, const std::string &Text) {
  throw EStreamError(Format(Fmt, Text.c_str()));
}

// Appends Value as printf's "%0<Width>d" writes it; period answers write
// thousands of dates, so the common case avoids printf.
void AppendZeroPadded(std::string &Text, int Value, int Width) {
  // printf counts the sign as part of the width: -5 with width 4 is "-005".
  if (Value < 0) {
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "%0*d", Width, Value);
    Text += Buffer;
    return;
  }
  char Buffer[12];
  char *End = std::to_chars(Buffer, Buffer + sizeof Buffer, Value).ptr;
  // Only pads, never cuts: 7 with width 2 gives "07", 12345 with width 4 stays "12345".
  for (int Pad = Width - static_cast<int>(End - Buffer); Pad > 0; --Pad)
    Text += '0';
  Text.append(Buffer, End);
}

void AppendDate(std::string &Text, const TDateTimeParts &Parts) {
  AppendZeroPadded(Text, Parts.Year, 4);
  Text += '-';
  AppendZeroPadded(Text, Parts.Month, 2);
  Text += '-';
  AppendZeroPadded(Text, Parts.Day, 2);
}

void AppendTime(std::string &Text, const TDateTimeParts &Parts) {
  AppendZeroPadded(Text, Parts.Hour % 100, 2);
  Text += ':';
  AppendZeroPadded(Text, Parts.Minute % 100, 2);
  Text += ':';
  AppendZeroPadded(Text, Parts.Second % 100, 2);
}

void AppendDateTime(std::string &Text, const TDateTimeParts &Parts) {
  AppendDate(Text, Parts);
  Text += 'T';
  AppendTime(Text, Parts);
}

// Values beyond the years 1..9999 (or not numbers) are written as the zero date.
TDateTimeParts SplitDateTime(TDateTime Value) {
  // NaN needs the isfinite test, because comparing it with the limit is false and would let it
  // through to DecodeDateTime.
  if (!std::isfinite(Value) || std::fabs(Value) > 3e6)
    return TDateTimeParts();
  return DecodeDateTime(Value);
}

} // namespace

// IsValidDate is not applied here, unlike in TakeDate; the numbers go to EncodeDateTime as they
// are.
TDateTime MakeDate(int Year, int Month, int Day) {
  TDateTimeParts Parts;
  Parts.Year = Year;
  Parts.Month = Month;
  Parts.Day = Day;
  return EncodeDateTime(Parts);
}

TDateTime MakeTime(int Hour, int Minute, int Second, int MilliSecond) {
  TDateTimeParts Parts;
  Parts.Hour = Hour;
  Parts.Minute = Minute;
  Parts.Second = Second;
  Parts.MilliSecond = MilliSecond;
  return EncodeDateTime(Parts);
}

void AppendIsoDate(std::string &Text, TDateTime Value) {
  AppendDate(Text, SplitDateTime(Value));
}

void AppendIsoTime(std::string &Text, TDateTime Value) {
  AppendTime(Text, SplitDateTime(Value));
}

void AppendIsoDateTime(std::string &Text, TDateTime Value) {
  AppendDateTime(Text, SplitDateTime(Value));
}

std::string IsoDateText(TDateTime Value) {
  std::string Text;
  AppendDate(Text, SplitDateTime(Value));
  return Text;
}

std::string IsoTimeText(TDateTime Value) {
  std::string Text;
  AppendTime(Text, SplitDateTime(Value));
  return Text;
}

std::string IsoDateTimeText(TDateTime Value) {
  std::string Text;
  AppendDateTime(Text, SplitDateTime(Value));
  return Text;
}

std::string IsoFloatText(double Value) {
  if (std::isnan(Value))
    return "NAN";
  if (std::isinf(Value))
    return Value < 0 ? "-INF" : "INF";
  // The general format switches to an exponent below 1E-4 and from 1E15 on,
  // and drops trailing zeros: 0.25, 1500000.5, 1E-5, 1.5E20.
  char Buffer[64];
  // Fifteen significant digits hide binary rounding, so 0.1 + 0.2 is written as 0.3. Doubles that
  // differ only beyond that give the same text.
  auto [End, Error] =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::general, 15);
  assert(Error == std::errc() && "Common.Streaming: float buffer too small");
  std::string Text(Buffer, End);
  size_t E = Text.find('e');
  if (E == std::string::npos)
    return Text;
  // to_chars writes a sign and at least two exponent digits. The plus and the leading zeros go, so
  // "1e-05" becomes "1E-5" and "1.5e+20" becomes "1.5E20".
  std::string Exponent = Text.substr(E + 1);
  bool Negative = Exponent[0] == '-';
  size_t FirstDigit = Exponent.find_first_not_of("+-0");
  Exponent = FirstDigit == std::string::npos ? "0" : Exponent.substr(FirstDigit);
  return Text.substr(0, E) + "E" + (Negative ? "-" : "") + Exponent;
}

bool ParseIsoBoolean(const std::string &Text) {
  if (Text == "1")
    return true;
  if (Text == "0")
    return false;
  // strcasecmp stops at a null character, so the size test is what refuses "true" followed by a
  // null and more text.
  if (strcasecmp(Text.c_str(), "true") == 0 && Text.size() == 4)
    return true;
  if (strcasecmp(Text.c_str(), "false") == 0 && Text.size() == 5)
    return false;
  RaiseConversion("\"%s\" is not a valid ISO boolean.", Text);
}

int32_t ParseIsoInteger(const std::string &Text) {
  const char *Begin = Text.data();
  const char *End = Begin + Text.size();
  // from_chars does not accept a plus, so it is skipped here. It stays, and makes the parse fail,
  // when it stands alone or before a minus: "+-5" must not read as -5.
  if (Begin != End && *Begin == '+' && End - Begin > 1 && Begin[1] != '-')
    ++Begin;
  int32_t Value = 0;
  auto [Stop, Error] = std::from_chars(Begin, End, Value, 10);
  // Stop must reach the end, which refuses "12abc"; 2147483648 fails through Error as out of
  // range.
  if (Error != std::errc() || Stop != End || Text.empty())
    RaiseConversion("'%s' is not a valid integer value", Text);
  return Value;
}

double ParseIsoFloat(const std::string &Text) {
  double Value = 0;
  const char *End = Text.data() + Text.size();
  // from_chars ignores the locale and also reads "INF", "-INF" and "NAN", so what IsoFloatText
  // writes can be read back. A leading plus or space is refused.
  auto [Stop, Error] = std::from_chars(Text.data(), End, Value, std::chars_format::general);
  if (Error != std::errc() || Stop != End || Text.empty())
    RaiseConversion("\"%s\" is not a valid ISO float.", Text);
  return Value;
}

TDateTime ParseIsoDate(const std::string &Text) {
  TDateTimeParts Parts;
  size_t Pos = 0;
  // A zone may follow the date but a time may not: SkipZone fails at the 'T' of
  // "2024-03-15T10:00".
  if (!TakeDate(Text, Pos, Parts) || !SkipZone(Text, Pos))
    RaiseConversion("\"%s\" is not a valid ISO date.", Text);
  return EncodeDateTime(Parts);
}

TDateTime ParseIsoTime(const std::string &Text) {
  TDateTimeParts Parts;
  size_t Pos = 0;
  if (!TakeTime(Text, Pos, Parts) || !SkipZone(Text, Pos))
    RaiseConversion("\"%s\" is not a valid ISO time.", Text);
  return MakeTime(Parts.Hour, Parts.Minute, Parts.Second, Parts.MilliSecond);
}

TDateTime ParseIsoDateTime(const std::string &Text) {
  TDateTimeParts Parts;
  size_t Pos = 0;
  // The order matters: ++Pos steps over the separator only once it has been checked, and TakeTime
  // goes on with that same Pos. A date without a time is refused.
  bool Valid = TakeDate(Text, Pos, Parts) && Pos < Text.size() &&
               (Text[Pos] == 'T' || Text[Pos] == ' ') && TakeTime(Text, ++Pos, Parts) &&
               SkipZone(Text, Pos);
  if (!Valid)
    RaiseConversion("\"%s\" is not a valid ISO datetime.", Text);
  return EncodeDateTime(Parts);
}
