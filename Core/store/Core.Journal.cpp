/*
 * Moves log entries from a caller's queue into the table EVENT and deletes old ones. Store runs
 * WriteBatch and turns a database error into a report to WriteFaults and a false result; Prune
 * deletes by age, measured from AgeReference, and by row count. WriteBatch and Prune take the
 * database lock and call NoteStart first, so the border between earlier entries and those of this
 * run is fixed before the first insert.
 */
#include "Core.Journal.h"

#include "Core.DB.h"
#include "Core.Faults.h"

#include <sqlite3.h>

#include <algorithm>

TDatabaseJournal::TDatabaseJournal(TDatabase &Db) : FDb(Db) {}

bool TDatabaseJournal::Store(std::deque<std::unique_ptr<TLogItem>> &Batch) {
  try {
    WriteBatch(Batch);
  } catch (const ESQLiteException &E) {
    // Returns when waiting helps: the entries stay for the next flush.
    FDb.WriteFaults().Failed(E);
    return false;
  }
  FDb.WriteFaults().Succeeded();
  return true;
}

void TDatabaseJournal::WriteBatch(std::deque<std::unique_ptr<TLogItem>> &Batch) {
  TLockGuard<TSQLiteDBEx> DatabaseGuard(FDb);
  NoteStart();
  TSQLiteQuery Query(
      FDb, "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)");
  while (!Batch.empty()) {
    const TLogItem &Item = *Batch.front();
    if (Faults::FireOnce("flush-fail"))
      throw ESQLiteException("The database disk image is malformed: flush failure injected "
                             "by a test",
                             SQLITE_CORRUPT);
    FDb.SetParamAsString(1, Item.MessageText());
    FDb.SetParamAsDateTime(2, Item.MessageTime());
    FDb.SetParamAsInt(3, Item.MessageType() == ltFatal ? int{ltError} : int{Item.MessageType()});
    FDb.Exec();
    // Removed only after Exec returned, so an exception leaves the failed entry at the front,
    // where the next call resumes.
    Batch.pop_front();
  }
  Query.Free();
}

void TDatabaseJournal::NoteStart() {
  if (FStartNoted)
    return;
  // The latest stamp, not the last entry's: a run that ended before its board learnt the
  // time stamped its last entries in 1970.
  TSQLiteQuery Query(FDb, "SELECT MAX(ID), MAX(MESSAGE_TIME) FROM EVENT");
  if (FDb.Next() && !FDb.GetFieldIsNull(0)) {
    FStartId = FDb.GetFieldAsInt64(0);
    FStartTime = FDb.GetFieldAsDateTime(1);
  }
  Query.Free();
  FStartSteady = std::chrono::steady_clock::now();
  FStartNoted = true;
}

TDateTime TDatabaseJournal::AgeReference(TDateTime Now) const {
  if (FStartId == 0)
    return Now;
  const std::chrono::duration<double, std::ratio<86400>> Since =
      std::chrono::steady_clock::now() - FStartSteady;
  // The steady clock ignores jumps of the wall clock: with FStartTime at day 100 and 12 hours of
  // running, a Now of day 5000 gives 100.5.
  return std::min(Now, FStartTime + Since.count());
}

int TDatabaseJournal::Prune(TDateTime Now) {
  TLockGuard<TSQLiteDBEx> DatabaseGuard(FDb);
  NoteStart();
  // Age applies only to entries from before this run, the row limit to all. With MAX_ROWS 3 and
  // IDs 1 to 5, OFFSET 3 finds ID 2, so 1 and 2 go; with three rows or fewer the subquery is NULL
  // and deletes nothing.
  TSQLiteQuery Query(FDb, "DELETE FROM EVENT WHERE (MESSAGE_TIME < :OLDEST AND ID <= :START_ID) OR "
                          "ID <= (SELECT ID FROM EVENT ORDER BY ID DESC LIMIT 1 OFFSET :MAX_ROWS)");
  FDb.SetParamByNameAsDateTime("OLDEST", AgeReference(Now) - TLogger::JournalDays);
  FDb.SetParamByNameAsInt64("START_ID", FStartId);
  FDb.SetParamByNameAsInt("MAX_ROWS", TLogger::MaxJournalRows);
  FDb.Exec();
  const int Deleted = FDb.RowsAffected();
  Query.Free();
  return Deleted;
}
