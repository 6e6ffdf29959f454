/*
 * Checks the date ranges of the period choices, the derived ping figures, the scaling of chart
 * axes and the container that feeds the charts, mostly through tables of inputs and expected
 * results. Dates are passed in as arguments, so no case depends on the day it runs. The
 * container's tests keep one order of calls: add items, call FinishLoad, then read maxima, points
 * and marker sizes; Clear makes room for the next load. Speed and Ping build the items and hand
 * them over as unique_ptr, so the container owns what it is given.
 */
#include "GUI.Main.Period.h"

#include <gtest/gtest.h>

namespace {

// Milliseconds are part of the text because the ranges of weeks and months end at 23:59:59.999.
QString Text(const QDateTime &T) {
  return T.toString("yyyy-MM-dd hh:mm:ss.zzz");
}

// For today and yesterday both bounds are the same midnight, while weeks and months run to their
// last millisecond. The cases sit where the arithmetic could slip: 2 January 2027 is a Saturday in
// the week from 28 December, so last week is 21 to 27 December of the old year, and 31 March has
// no counterpart in February, which ends on the 28th or, in 2028, the 29th.
TEST(GetPeriodRange, WeeksStartOnMondayAndMonthsEndOnTheirLastDay) {
  struct TCase {
    QDate Today;
    int Index;
    const char *Lo, *Hi;
  } Cases[] = {
      {{2026, 3, 31}, pcToday, "2026-03-31 00:00:00.000", "2026-03-31 00:00:00.000"},
      {{2026, 3, 1}, pcYesterday, "2026-02-28 00:00:00.000", "2026-02-28 00:00:00.000"},
      // Sunday: the week began six days earlier.
      {{2026, 3, 29}, pcThisWeek, "2026-03-23 00:00:00.000", "2026-03-29 23:59:59.999"},
      {{2026, 3, 23}, pcThisWeek, "2026-03-23 00:00:00.000", "2026-03-29 23:59:59.999"},
      {{2026, 3, 29}, pcLastWeek, "2026-03-16 00:00:00.000", "2026-03-22 23:59:59.999"},
      {{2027, 1, 2}, pcLastWeek, "2026-12-21 00:00:00.000", "2026-12-27 23:59:59.999"},
      {{2026, 2, 10}, pcThisMonth, "2026-02-01 00:00:00.000", "2026-02-28 23:59:59.999"},
      {{2026, 3, 31}, pcLastMonth, "2026-02-01 00:00:00.000", "2026-02-28 23:59:59.999"},
      {{2028, 3, 31}, pcLastMonth, "2028-02-01 00:00:00.000", "2028-02-29 23:59:59.999"},
      {{2027, 1, 15}, pcLastMonth, "2026-12-01 00:00:00.000", "2026-12-31 23:59:59.999"},
  };
  for (const auto &C : Cases) {
    auto Range = GetPeriodRange(C.Index, C.Today);
    // This has to end the test on failure, because Range is dereferenced right below.
    ASSERT_TRUE(Range) << C.Today.toString().toStdString();
    EXPECT_EQ(Text(Range->DateLo), C.Lo) << C.Index << " " << C.Today.toString().toStdString();
    EXPECT_EQ(Text(Range->DateHi), C.Hi) << C.Index << " " << C.Today.toString().toStdString();
  }
  // An index outside the choices gives no range instead of a default one; -1 is what a Qt combo
  // box reports while nothing is selected.
  EXPECT_FALSE(GetPeriodRange(6, {2026, 3, 31}));
  EXPECT_FALSE(GetPeriodRange(-1, {2026, 3, 31}));
}

// The mean is total / count, jitter is the summed differences / (count - 1), since n cycles have n
// - 1 gaps, and loss is the lost share of all cycles in percent: 1 lost and 3 good give 1 / 4 =
// 25. A divisor of zero gives 0.
TEST(PingItem, DerivedValuesRoundTiesToEven) {
  struct TCase {
    int Total, Count, Diff, Lost;
    double Mean, Jitter, Loss;
  } Cases[] = {
      {49, 4, 0, 0, 12.2, 0, 0},    // 12.25 -> 12.2
      {51, 4, 0, 0, 12.8, 0, 0},    // 12.75 -> 12.8
      {15, 1, 7, 0, 15, 0, 0},      // one good cycle: no jitter
      {0, 0, 0, 5, 0, 0, 100},      // only lost cycles
      {0, 0, 0, 0, 0, 0, 0},        // nothing at all
      {30, 3, 5, 1, 10, 2.5, 25},   // 5 / 2 = 2.5 stays
      {300, 10, 37, 0, 30, 4.1, 0}, // 37 / 9 = 4.111
      {1, 20, 1, 0, 0, 0.1, 0},     // 0.05 -> 0.0, 1 / 19 = 0.0526 -> 0.1
  };
  for (const auto &C : Cases) {
    TPingItem Item;
    Item.PingTotal = C.Total;
    Item.PingCount = C.Count;
    Item.DiffTotal = C.Diff;
    Item.LostCount = C.Lost;
    EXPECT_DOUBLE_EQ(Item.GetMeanPing(), C.Mean) << C.Total << "/" << C.Count;
    EXPECT_DOUBLE_EQ(Item.GetMeanDiff(), C.Jitter) << C.Diff << "/" << C.Count;
    EXPECT_DOUBLE_EQ(Item.GetLoss(), C.Loss) << C.Lost << "/" << C.Count;
  }
  TPingItem Item;
  Item.Day = QDate(2026, 12, 14);
  Item.Hour = 13;
  // An item's time is the start of its hour in local time, built from the separate day and hour.
  EXPECT_EQ(Item.GetTimeStamp(), QDateTime(QDate(2026, 12, 14), QTime(13, 0)));
}

// Rounds up to a multiple of the leading digit's power of ten: 347 has step 100 and becomes 400,
// 99 has step 10 and becomes 100. Values already round stay, negative ones give 0, and the last
// case needs 64 bits.
TEST(RoundUpAxisMax, RoundsUpToTheLeadingDigit) {
  struct TCase {
    int64_t V, Expected;
  } Cases[] = {{347, 400},
               {12, 20},
               {100, 100},
               {7, 7},
               {0, 0},
               {10, 10},
               {11, 20},
               {99, 100},
               {1, 1},
               {-5, 0},
               {351234567, 400000000},
               {999999999999LL, 1000000000000LL}};
  for (const auto &C : Cases)
    EXPECT_EQ(RoundUpAxisMax(C.V), C.Expected) << C.V;
}

TEST(ChartAxes, TicksFallOnRoundValuesAndClockSteps) {
  // Ticks include both ends: 400000000 gets 0, 100, 200, 300 and 400 million, so 5, and 100 goes
  // in steps of 20, so 6. An empty axis still gets 5.
  struct TTickCase {
    int64_t Max;
    int Ticks;
  } TickCases[] = {{400000000, 5}, {30, 4}, {7, 8}, {100, 6}, {3000000, 4}, {0, 5}};
  for (const auto &C : TickCases)
    EXPECT_EQ(AxisTickCount(C.Max), C.Ticks) << C.Max;

  struct TRangeCase {
    QDateTime First, Last;
    const char *Lo, *Hi;
    int Ticks;
  } RangeCases[] = {
      // Six days of half-hourly tests: whole days from midnight.
      {LocalDateTime({2026, 11, 25}, {0, 5}), LocalDateTime({2026, 11, 30}, {23, 30}),
       "2026-11-25 00:00", "2026-12-01 00:00", 7},
      // Two hours in the afternoon: hourly ticks.
      {LocalDateTime({2026, 11, 30}, {14, 10}), LocalDateTime({2026, 11, 30}, {16, 0}),
       "2026-11-30 14:00", "2026-11-30 16:00", 3},
      // One point.
      {LocalDateTime({2026, 11, 30}, {9, 0}), LocalDateTime({2026, 11, 30}, {9, 0}),
       "2026-11-30 09:00", "2026-11-30 10:00", 2},
  };
  for (const auto &C : RangeCases) {
    // The start moves down and the end up to a whole step: 14:10 becomes 14:00, while 16:00
    // already fits. A single point would give an axis of no length, so it gets a full hour.
    TTimeAxisRange R = NiceTimeRange(C.First, C.Last);
    EXPECT_EQ(R.Lo.toString("yyyy-MM-dd hh:mm"), C.Lo);
    EXPECT_EQ(R.Hi.toString("yyyy-MM-dd hh:mm"), C.Hi);
    EXPECT_EQ(R.Ticks, C.Ticks) << C.Lo;
  }
}

// Up goes to MaxOut and Down to MaxIn; Minute counts from midnight of 1 December.
std::unique_ptr<TSpeedItem> Speed(int Minute, int64_t Up, int64_t Down) {
  auto Item = std::make_unique<TSpeedItem>();
  Item->TimeStamp = QDateTime(QDate(2026, 12, 1), QTime(0, 0)).addSecs(Minute * 60);
  Item->MaxOut = Up;
  Item->MaxIn = Down;
  return Item;
}

// Hour counts on from 1 December and may pass 23: hour 1199 is day 49, hour 23. Thus 1200 points
// get 1200 different hours.
std::unique_ptr<TPingItem> Ping(int Hour, int Total, int Count) {
  auto Item = std::make_unique<TPingItem>();
  Item->Day = QDate(2026, 12, 1).addDays(Hour / 24);
  Item->Hour = Hour % 24;
  Item->PingTotal = Total;
  Item->PingCount = Count;
  return Item;
}

// The limits are inclusive: 100 points still get size 8 and the 101st brings it down to 6. Ping
// and jitter have equal sizes.
TEST(PeriodData, MarkerSizesFollowThePointCount) {
  struct TCase {
    int Count, Size;
  } Cases[] = {{0, 8}, {100, 8}, {101, 6}, {500, 6}, {501, 4}, {1000, 4}, {1001, 2}, {1200, 2}};
  for (const auto &C : Cases) {
    TPeriodData Data;
    for (int K = 0; K < C.Count; ++K)
      Data.AddPing(Ping(K, 20, 1));
    Data.FinishLoad();
    EXPECT_EQ(Data.MarkerSize(TPeriodData::srPing), C.Size) << C.Count;
    EXPECT_EQ(Data.MarkerSize(TPeriodData::srJitter), C.Size) << C.Count;
    EXPECT_EQ(static_cast<int>(Data.PingDict().size()), C.Count);
  }
}

TEST(PeriodData, AxisMaximumFitsTheDataLoadedAndClearFreesTheItems) {
  TPeriodData Data;
  Data.AddSpeed(Speed(0, 12000000, 351234567));
  Data.AddSpeed(Speed(30, 11000000, 300000000));
  Data.AddPing(Ping(0, 347, 1));
  auto Down = std::make_unique<TDownItem>();
  Down->Duration = 90;
  Data.AddDown(std::move(Down));
  Data.FinishLoad();
  // One axis serves both directions, so the larger value, 351234567, sets it. The longest downtime
  // below stays exact and is not rounded.
  EXPECT_EQ(Data.SpeedAxisMax(), 400000000);
  EXPECT_EQ(Data.PingAxisMax(), 400);
  EXPECT_EQ(Data.MaxDowntime(), 90);
  // The size is asserted first because the next lines reach for the second item.
  ASSERT_EQ(Data.SpeedDict().size(), 2u);
  EXPECT_EQ(Data.SpeedDict().at(1)->MaxIn, 300000000);
  EXPECT_EQ(Data.Points(TPeriodData::srDownload)[1].y(), 300000000.0);

  // A slower period or device gets an axis of its own size.
  Data.Clear();
  EXPECT_TRUE(Data.SpeedEmpty());
  EXPECT_TRUE(Data.DownDict().empty());
  EXPECT_EQ(Data.MaxDowntime(), 0);
  EXPECT_EQ(Data.SpeedAxisMax(), 0);
  Data.AddSpeed(Speed(0, 1000000, 2000000));
  Data.AddPing(Ping(0, 12, 1));
  Data.FinishLoad();
  EXPECT_EQ(Data.SpeedAxisMax(), 2000000);
  EXPECT_EQ(Data.PingAxisMax(), 20);
  EXPECT_EQ(Data.SpeedDict().size(), 1u);
}

} // namespace

// The step decides the decimals: 0.2 in 5 ticks has steps of 0.05 and needs two, 2 in 5 ticks has
// steps of 0.5 and needs one, and 20 in steps of 5 needs none.
TEST(ChartAxes, ValuesBelowOneGetARoundMaximumAndTheDecimalsOfTheirSteps) {
  struct TCase {
    double V, Max;
    int Ticks, Decimals;
  } Cases[] = {{0.3, 0.3, 4, 1}, {0.34, 0.4, 5, 1}, {0.05, 0.05, 6, 2}, {0.95, 1, 6, 1},
               {0.2, 0.2, 5, 2}, {0.7, 0.7, 8, 1},  {2, 2, 5, 1},       {1, 1, 6, 1},
               {347, 400, 5, 0}, {12.4, 20, 5, 0},  {0, 0, 5, 0},       {30, 30, 4, 0}};
  for (const auto &C : Cases) {
    // The calls build on each other: the rounded maximum, not the raw value, goes into the tick
    // count, and both go into the decimals.
    const double Max = RoundUpValueAxisMax(C.V);
    EXPECT_DOUBLE_EQ(Max, C.Max) << C.V;
    const int Ticks = ValueAxisTickCount(Max);
    EXPECT_EQ(Ticks, C.Ticks) << C.V;
    EXPECT_EQ(AxisLabelDecimals(Max, Ticks), C.Decimals) << C.V;
  }
}
