/*
 * Records the bytes speed tests move and works out whether another test fits the month's budget.
 * Stored rows are summed into a TMonthUsage, which the budget check then judges without touching
 * the database.
 */
#include "Core.DataBudget.h"

#include "Core.DB.h"
#include "General.SQLiteDB.h"

#include <cstdio>

void InsertSpeedBytes(TSQLiteDB &Db, TDateTime Time, const TRunBytes &Bytes) {
  TSQLiteQuery Query(Db, "INSERT OR IGNORE INTO SPEED_BYTES (TIMESTAMP, BYTES_IN, BYTES_OUT) "
                         "VALUES (:TIMESTAMP, :BYTES_IN, :BYTES_OUT)");
  Db.SetParamByNameAsDateTime("TIMESTAMP", Time);
  Db.SetParamByNameAsInt64("BYTES_IN", Bytes.Down);
  Db.SetParamByNameAsInt64("BYTES_OUT", Bytes.Up);
  Db.Exec();
  Query.Free();
}

TMonthUsage ReadMonthUsage(TSQLiteDB &Db, TDateTime Day) {
  TDateTimeParts First = DecodeDateTime(DateOf(Day));
  // Day 1 is set before the month advances, so 31 January gives 1 February; December rolls into
  // January of the next year.
  First.Day = 1;
  TDateTimeParts Next = First;
  if (++Next.Month > 12) {
    Next.Month = 1;
    ++Next.Year;
  }
  TMonthUsage Usage;
  {
    TSQLiteQuery Query(Db, "SELECT SUM(BYTES_IN + BYTES_OUT) AS USED FROM SPEED_BYTES "
                           "WHERE TIMESTAMP >= :MONTH_LO AND TIMESTAMP < :MONTH_HI");
    Db.SetParamByNameAsDateTime("MONTH_LO", EncodeDateTime(First));
    Db.SetParamByNameAsDateTime("MONTH_HI", EncodeDateTime(Next));
    if (Db.Next())
      Usage.Used = Db.GetFieldByNameAsInt64("USED");
    Query.Free();
  }
  // Not limited to the month, so its first test has an estimate too; with no rows LastTest stays
  // 0.
  TSQLiteQuery Query(Db, "SELECT BYTES_IN + BYTES_OUT AS LAST_TEST FROM SPEED_BYTES "
                         "ORDER BY TIMESTAMP DESC LIMIT 1");
  if (Db.Next())
    Usage.LastTest = Db.GetFieldByNameAsInt64("LAST_TEST");
  Query.Free();
  return Usage;
}

std::string GigabytesText(int64_t Bytes) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", static_cast<double>(Bytes) / BytesPerGB);
  return Text;
}

std::string DataBudgetRefusal(const TMonthUsage &Usage, int BudgetGB) {
  if (BudgetGB <= 0)
    return {};
  const int64_t Budget = int64_t{BudgetGB} * BytesPerGB;
  // With a budget of 10 GB and 9.7 used, a last test of 0.3 still fits exactly, 0.5 is refused.
  // The first condition refuses a spent budget even when the estimate is 0.
  if (Usage.Used < Budget && Usage.Used + Usage.LastTest <= Budget)
    return {};
  return "Data budget reached (" + GigabytesText(Usage.Used) + " of " + std::to_string(BudgetGB) +
         " GB)";
}

bool InQuietHours(int MinuteOfDay, int From, int To) {
  if (From == To)
    return false;
  if (From < To)
    return MinuteOfDay >= From && MinuteOfDay < To;
  // From 1320 to 420, minute 1380 passes the first test and 419 the second; 420 is outside.
  return MinuteOfDay >= From || MinuteOfDay < To;
}

int MinuteOfDay(TDateTime Time) {
  const TDateTimeParts Parts = DecodeDateTime(Time);
  return Parts.Hour * 60 + Parts.Minute;
}

TMonthUsage CurrentMonthUsage(TSQLiteDBEx &Db) {
  TLockGuard<TSQLiteDBEx> Guard(Db);
  return ReadMonthUsage(Db, Now());
}

void SaveSpeedTestBytes(TPendingWrites &Writes, TDatabase &Db, const TRunBytes &Bytes) {
  if (Bytes.Total() <= 0)
    return;
  // Time is taken now, so a delayed write keeps this moment; Db is held by reference and must
  // outlive the queued write.
  Writes.Add([&Db, Time = Now(), Bytes] { InsertSpeedBytes(Db, Time, Bytes); });
}
