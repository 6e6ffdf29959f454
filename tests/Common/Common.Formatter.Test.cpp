/*
 * Pins the short texts for rates and amounts of data. FormatRate takes bytes per second and shows
 * bits, FormatBits takes bits, and both step to the next unit at 1000. SelectPrecision picks the
 * number of decimals from the size and fraction of the value.
 */
#include "Common.Formatter.h"

#include <gtest/gtest.h>

#include <clocale>

TEST(Formatter, RatesInBytesPerSecondBecomeDecimalBitRates) {
  struct TCase {
    uint64_t BytesPerSecond;
    const char *Text;
  };
  // Decimals shrink as the number grows: 1187500 bytes are 9.50 Mbit, 6912500 are 55.3 and
  // 18837500 are 150.7, shown as 151.
  const TCase Cases[] = {
      {0, ""},
      {100, "800 b"},
      {125, "1 Kbit"}, // exactly 1000 bits: the next unit, not "1000 b"
      {1250000, "10 Mbit"},
      {1187500, "9.50 Mbit"},
      {6912500, "55.3 Mbit"},
      {18837500, "151 Mbit"},
      {125000000, "1 Gbit"},
      {125000000000ULL, "1 Tbit"},
      {1, "8 b"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(Formatter->FormatRate(C.BytesPerSecond, 0), C.Text) << C.BytesPerSecond;
}

TEST(Formatter, BlankBelowHidesSmallRatesUnlessNegative) {
  // A rate equal to the limit is blank too, so zero shows only with a negative limit.
  EXPECT_EQ(Formatter->FormatRate(100, 100), "");
  EXPECT_EQ(Formatter->FormatRate(101, 100), "808 b");
  EXPECT_EQ(Formatter->FormatRate(0, -1), "0 b");
  // Compared as 64-bit numbers: a value above the 32-bit range is not blanked.
  EXPECT_EQ(Formatter->FormatRate(5000000000ULL, 0), "40 Gbit");
}

TEST(Formatter, BitsAtUnitBoundaries) {
  struct TCase {
    uint64_t Bits;
    const char *Text;
  };
  // Tbit is the last unit, so larger amounts just get more digits.
  const TCase Cases[] = {
      {999, "999 b"},
      {1000, "1 Kbit"},
      {999999, "1000 Kbit"}, // "%.0f" rounds up within the lower unit
      {1500, "1.50 Kbit"},
      {99900, "99.9 Kbit"},
      {1000000, "1 Mbit"},
      {2000000000000000ULL, "2000 Tbit"},
      {UINT64_MAX, "18446744 Tbit"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(Formatter->FormatBits(C.Bits), C.Text) << C.Bits;
}

TEST(Formatter, PrecisionDependsOnSizeAndFraction) {
  struct TCase {
    double Value;
    const char *Format;
  };
  const TCase Cases[] = {{9.5, "%.2f %s"},  {9, "%.0f %s"},     {10.5, "%.1f %s"},
                         {99.9, "%.1f %s"}, {100.5, "%.0f %s"}, {0, "%.0f %s"}};
  for (const TCase &C : Cases)
    EXPECT_STREQ(Formatter->SelectPrecision(C.Value), C.Format) << C.Value;
}
