/*
 * Turns text and numbers into the strings the pages show. The formatters for rates, milliseconds,
 * percentages and gigabytes scale their value, pass it through WebFixedText and append the unit,
 * so a value that is not finite reads as a dash followed by the unit. No state is kept between
 * calls.
 */
#include "Core.Web.Html.h"

#include "Common.IsoText.h"

#include <charconv>
#include <cmath>

void AppendEscaped(std::string &Out, std::string_view Text) {
  for (char C : Text) {
    switch (C) {
    case '&':
      Out += "&amp;";
      break;
    case '<':
      Out += "&lt;";
      break;
    case '>':
      Out += "&gt;";
      break;
    case '"':
      Out += "&quot;";
      break;
    case '\'':
      Out += "&#39;";
      break;
    default:
      Out += C;
    }
  }
}

std::string HtmlEscaped(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  AppendEscaped(Out, Text);
  return Out;
}

std::string WebFixedText(double Value, int Decimals) {
  if (!std::isfinite(Value))
    return "-";
  char Buffer[64];
  // A value whose digits do not fit the buffer, such as 1e70, yields an error and is shown as a
  // dash too.
  auto [End, Error] =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::fixed, Decimals);
  if (Error != std::errc())
    return "-";
  std::string Text(Buffer, End);
  // No "-0.0".
  if (Text.find_first_not_of("-0.") == std::string::npos && Text[0] == '-')
    Text.erase(0, 1);
  return Text;
}

// 35925000 bytes per second times 8 over 1e6 gives "287.4 Mbit/s".
std::string WebRateText(double BytesPerSecond) {
  return WebFixedText(BytesPerSecond * 8 / 1e6, 1) + " Mbit/s";
}

std::string WebMsText(double Ms) {
  return WebFixedText(Ms, 1) + " ms";
}

std::string WebPercentText(double Fraction, int Decimals) {
  return WebFixedText(Fraction * 100, Decimals) + " %";
}

std::string WebDurationText(int64_t Seconds) {
  if (Seconds < 0)
    Seconds = 0;
  // 7650 seconds split into 2 h, 7 min and 30 s.
  const int64_t Days = Seconds / 86400, Hours = Seconds / 3600 % 24, Minutes = Seconds / 60 % 60,
                Rest = Seconds % 60;
  std::string Text;
  auto Add = [&Text](int64_t Value, const char *Unit) {
    if (!Text.empty())
      Text += ' ';
    Text += std::to_string(Value);
    Text += ' ';
    Text += Unit;
  };
  // From one day on, minutes and seconds are dropped.
  if (Days > 0) {
    Add(Days, "d");
    if (Hours > 0)
      Add(Hours, "h");
    return Text;
  }
  if (Hours > 0)
    Add(Hours, "h");
  if (Minutes > 0)
    Add(Minutes, "min");
  // Zero still needs a text: "0 s".
  if (Rest > 0 || Text.empty())
    Add(Rest, "s");
  return Text;
}

std::string WebMinuteText(TDateTime Value) {
  return IsoDateText(Value) + " " + IsoTimeText(Value).substr(0, 5);
}

std::string WebDayText(TDateTime Value) {
  return IsoDateText(Value);
}

std::string WebGigabyteText(int64_t Bytes) {
  return WebFixedText(double(Bytes) / 1e9, 1) + " GB";
}
