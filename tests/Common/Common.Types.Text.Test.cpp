/*
 * Table tests for two text helpers: natural ordering of names with numbers in them, and short
 * texts for durations.
 */
#include "Common.Types.h"

#include <gtest/gtest.h>

namespace {

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not its size.
int Sign(int V) {
  return V < 0 ? -1 : (V > 0 ? 1 : 0);
}

TEST(CompareNatural, OrdersDigitRunsByValueAndIgnoresCase) {
  struct TCase {
    const char *A, *B;
    int Expected;
  } Cases[] = {
      {"pc2", "pc10", -1},
      {"PC10", "pc2", 1},
      {"Alpha", "alpha", 0},
      {"a", "B", -1},
      {"host-9.lan", "host-10.lan", -1},
      {"x007", "x7", 0},
      {"x08", "x7", 1},
      {"", "a", -1},
      {"a", "", 1},
      {"10", "9a", 1},
      {"a1b2", "a1b10", -1},
      {"99999999999999999999", "100000000000000000000", -1},
  };
  // The last pair has 20 and 21 digits, more than 64 bits hold.
  for (const auto &C : Cases) {
    EXPECT_EQ(Sign(CompareNatural(C.A, C.B)), C.Expected) << C.A << " vs " << C.B;
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(Sign(CompareNatural(C.B, C.A)), -C.Expected) << C.B << " vs " << C.A;
  }
}

TEST(DurationText, TwoSignificantDigitsOfHoursMinutesSeconds) {
  struct TCase {
    int64_t Seconds;
    const char *Expected;
  } Cases[] = {
      {-1, ""},
      {0, "0 sec"},
      {1, "1 sec"},
      {45, "45 sec"},
      {59, "59 sec"},
      {60, "1 min"},
      {74, "1 min 10 sec"},
      {125, "2 min 5 sec"},
      {599, "9 min 50 sec"},
      {605, "10 min"},
      {3599, "59 min"},
      {3600, "1 hr"},
      {3605, "1 hr"},
      {3900, "1 hr 5 min"},
      {3725, "1 hr 2 min"},
      {13500, "3 hr 40 min"},
      {36000 + 59 * 60, "10 hr"},
      {99 * 3600 + 3599, "99 hr"},
      {123 * 3600, "120 hr"},
  };
  // Digits are cut, not rounded: 599 s is 9 min 59 s and gives "9 min 50 sec"; 605 s spends both
  // digits on "10 min".
  for (const auto &C : Cases)
    EXPECT_EQ(DurationText(C.Seconds), C.Expected) << C.Seconds;
}

} // namespace
