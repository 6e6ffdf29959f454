#pragma once

#include "Core.PendingWrites.h"
#include "General.DateTime.h"

#include <cstdint>
#include <string>

class TDatabase;
class TSQLiteDB;
class TSQLiteDBEx;

// Bytes a speed test moved over the line: every transfer of both series, the short
// first ones included, whether the run succeeded or not.
struct TRunBytes {
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t Total() const { return Up + Down; }
};

// The table SPEED_BYTES: one row per speed test that moved data, keyed by the time of
// its SPEED row (a failed test has no SPEED row, but its bytes count all the same).
// TDatabase creates it.
inline constexpr const char *SpeedBytesTable = "SPEED_BYTES";

// Stores the bytes of the test at Time (a second row with the same time is dropped).
void InsertSpeedBytes(TSQLiteDB &Db, TDateTime Time, const TRunBytes &Bytes);

// Data the speed tests moved in the calendar month (local time) of a day.
struct TMonthUsage {
  int64_t Used = 0;     // bytes of every test of the month
  int64_t LastTest = 0; // bytes of the newest test (of any month): the next one's estimate
};
// The caller holds the lock of Db.
TMonthUsage ReadMonthUsage(TSQLiteDB &Db, TDateTime Day);
// The usage of this month; takes the lock of Db.
TMonthUsage CurrentMonthUsage(TSQLiteDBEx &Db);

// Budgets are in decimal gigabytes, as providers count them.
inline constexpr int64_t BytesPerGB = 1000000000;
inline constexpr int MaxDataBudgetGB = 1000000;
// "9.7": gigabytes with one decimal.
std::string GigabytesText(int64_t Bytes);
// Empty when a test may run under BudgetGB (0: no budget); otherwise the reason,
// "Data budget reached (9.7 of 10 GB)": the month's data so far plus the estimate of
// one more test would pass the budget.
std::string DataBudgetRefusal(const TMonthUsage &Usage, int BudgetGB);

// Quiet hours in minutes after midnight, local time. From == To: none; From > To runs
// over midnight (22:00 to 07:00). From is inside, To is not.
inline constexpr int MinutesPerDay = 1440;
bool InQuietHours(int MinuteOfDay, int From, int To);
// Minutes after midnight of a local time.
int MinuteOfDay(TDateTime Time);

// Stores the bytes of a run that has no SPEED row (failed or cut short) in Db through
// Writes; nothing when no byte moved. Kept in memory while the database cannot take it.
void SaveSpeedTestBytes(TPendingWrites &Writes, TDatabase &Db, const TRunBytes &Bytes);
