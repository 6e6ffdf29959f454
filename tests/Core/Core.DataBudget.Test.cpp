/*
 * Covers three rules: a quiet-hours window, the refusal of a test once the month's data budget is
 * reached, and the usage sums read from stored speed tests. The first two are checked as pure
 * functions over tables of cases. The third writes rows to a temporary database and reads them
 * back as a month's usage.
 */
#include "Core.DataBudget.h"

#include "Core.DB.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(DataBudget, QuietHoursIncludeTheirStartAndNotTheirEndAndMayRunOverMidnight) {
  // Times are minutes of the day, so 1320 to 420 is 22:00 to 07:00 and 1439 and 0 both lie inside.
  // Equal ends, as in 0 to 0, mean no quiet hours at all.
  struct TCase {
    int Minute, From, To;
    bool Quiet;
  } Cases[] = {
      {600, 0, 0, false},      {0, 0, 0, false},        {599, 600, 720, false},
      {600, 600, 720, true},   {719, 600, 720, true},   {720, 600, 720, false},
      {1320, 1320, 420, true}, {1439, 1320, 420, true}, {0, 1320, 420, true},
      {419, 1320, 420, true},  {420, 1320, 420, false}, {1319, 1320, 420, false},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(InQuietHours(C.Minute, C.From, C.To), C.Quiet)
        << C.Minute << " in " << C.From << "-" << C.To;
}

TEST(DataBudget, ATestIsRefusedWhenTheMonthPlusTheLastTestWouldPassTheBudget) {
  constexpr int64_t GB = BytesPerGB;
  // A budget of 0 sets no limit. Landing exactly on the budget is allowed, but a month already at
  // it is refused even when the last test was 0 bytes. For 10 GB, 9.7 used plus 0.4 makes 10.1, so
  // the test is refused, and the text names only the 9.7 used.
  struct TCase {
    int64_t Used, LastTest;
    int Budget;
    std::string Refusal;
  } Cases[] = {
      {50 * GB, 1 * GB, 0, ""},
      {0, 0, 1, ""},
      {GB / 2, GB / 2, 1, ""},
      {GB / 2, GB / 2 + 1, 1, "Data budget reached (0.5 of 1 GB)"},
      {GB, 0, 1, "Data budget reached (1.0 of 1 GB)"},
      {9700000000, 400000000, 10, "Data budget reached (9.7 of 10 GB)"},
      {12 * GB, 0, 10, "Data budget reached (12.0 of 10 GB)"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(DataBudgetRefusal({C.Used, C.LastTest}, C.Budget), C.Refusal)
        << C.Used << " + " << C.LastTest << " of " << C.Budget;
}

TEST(DataBudget, TheMonthCountsItsOwnTestsAndTheEstimateIsTheNewestTest) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  TLockGuard<TSQLiteDBEx> Guard(Db);
  const auto At = [](int Month, int Day, int Hour) {
    return EncodeDateTime({2024, Month, Day, Hour, 0, 0, 0});
  };
  InsertSpeedBytes(Db, At(4, 30, 23), {100, 1000});
  InsertSpeedBytes(Db, At(5, 1, 0), {20, 200});
  InsertSpeedBytes(Db, At(5, 31, 23), {3, 30});
  InsertSpeedBytes(Db, At(5, 31, 23), {9, 9}); // a second row of the same time is dropped
  InsertSpeedBytes(Db, At(6, 1, 0), {4000, 40000});
  // May is 20 + 200 + 3 + 30 = 253, so both directions count. LastTest stays 44000 even when the
  // day asked for lies in April, because it comes from the newest row of the whole table.
  struct TCase {
    TDateTime Day;
    int64_t Used, LastTest;
  } Cases[] = {
      {At(4, 1, 12), 1100, 44000},
      {At(5, 15, 12), 253, 44000},
      {At(6, 30, 12), 44000, 44000},
      {At(7, 1, 0), 0, 44000},
  };
  for (const TCase &C : Cases) {
    const TMonthUsage Usage = ReadMonthUsage(Db, C.Day);
    EXPECT_EQ(Usage.Used, C.Used) << FormatDateTimeText(C.Day);
    EXPECT_EQ(Usage.LastTest, C.LastTest) << FormatDateTimeText(C.Day);
  }
}
