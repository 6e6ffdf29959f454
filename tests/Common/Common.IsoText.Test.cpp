// The text forms of values: what the parsers accept, and how dates round.

#include "Common.IsoText.h"

#include <gtest/gtest.h>

// A zone suffix is accepted but does not shift the value: 2024-05-01+02:00 gives the same day as
// the bare date.
TEST(IsoText, AcceptedTextForms) {
  const TDateTime May1 = MakeDate(2024, 5, 1);
  const TDateTime At = EncodeDateTime({2024, 5, 1, 9, 5, 3, 0});
  struct {
    const char *Kind;
    std::string Text;
    // All kinds are compared as doubles. Dates are day numbers, with the time of day as the
    // fraction.
    double Expected;
  } Cases[] = {
      {"bool", "1", 1},
      {"bool", "0", 0},
      {"bool", "TRUE", 1},
      {"bool", "fAlSe", 0},
      {"int", "-2147483648", -2147483648.0},
      {"int", "2147483647", 2147483647},
      {"int", "+7", 7},
      {"float", "0.25", 0.25},
      {"float", "1E-5", 0.00001},
      {"float", "1.5e20", 1.5e20},
      {"float", "-3", -3},
      {"date", "2024-05-01", May1},
      {"date", "20240501", May1},
      {"date", "2024-05-01Z", May1},
      {"date", "2024-05-01+02:00", May1},
      {"date", "20240501-0130", May1},
      {"datetime", "2024-05-01T09:05:03", At},
      {"datetime", "2024-05-01 09:05:03", At},
      {"datetime", "20240501T090503", At},
      {"datetime", "2024-05-01T09:05:03.000Z", At},
      {"time", "09:05:03", MakeTime(9, 5, 3)},
      {"time", "09:05", MakeTime(9, 5, 0)},
      {"time", "09", MakeTime(9, 0, 0)},
      {"time", "090503", MakeTime(9, 5, 3)},
      {"time", "0905", MakeTime(9, 5, 0)},
      {"time", "09:05:03.250", MakeTime(9, 5, 3, 250)},
      {"time", "09:05:03,5", MakeTime(9, 5, 3, 500)},
  };
  for (const auto &C : Cases) {
    std::string Kind = C.Kind;
    double Got = Kind == "bool"    ? double(ParseIsoBoolean(C.Text))
                 : Kind == "int"   ? double(ParseIsoInteger(C.Text))
                 : Kind == "float" ? ParseIsoFloat(C.Text)
                 : Kind == "date"  ? ParseIsoDate(C.Text)
                 : Kind == "time"  ? ParseIsoTime(C.Text)
                                   : ParseIsoDateTime(C.Text);
    // A tolerance of 1e-9 days is about 0.09 ms, so a result that is one millisecond off still
    // fails.
    EXPECT_NEAR(Got, C.Expected, 1e-9) << C.Kind << " " << C.Text;
  }
}

TEST(IsoText, DateTimeSplitRoundsToTheMillisecond) {
  // A day has 86400000 ms, so 0.4 ms is added here and must round away. The 0.6 ms added below
  // rounds up to the next millisecond, which carries through midnight and the leap day to the
  // first of March.
  TDateTimeParts Parts =
      DecodeDateTime(EncodeDateTime({2024, 2, 29, 23, 59, 59, 999}) + 0.4 / 86400000);
  EXPECT_EQ(Parts.Year, 2024);
  EXPECT_EQ(Parts.Day, 29);
  EXPECT_EQ(Parts.MilliSecond, 999);
  EXPECT_EQ(IsoDateTimeText(EncodeDateTime({2024, 2, 29, 23, 59, 59, 999}) + 0.6 / 86400000),
            "2024-03-01T00:00:00");
  // Day 0 is 1899-12-30, which makes the first of January 1900 day 2.
  EXPECT_EQ(MakeDate(1900, 1, 1), 2.0);
}
