/*
 * Keeps one row per alert, since the table's key on GUID makes a repeated write replace the
 * earlier row.
 */
#include "Core.AlertHistory.h"

#include "Common.Types.h"
#include "General.SQLiteDB.h"

void RecordAlertFiring(TSQLiteDBEx &Db, const TAlertFiring &Firing) {
  TLockGuard<TSQLiteDBEx> Guard(Db);
  // Parameters and fields go through Db, not Query, so the lock is held from preparing the
  // statement until it is freed.
  TSQLiteQuery Query(Db, "INSERT OR REPLACE INTO ALERT_FIRED (GUID, FIRED_TIME, ACTIONS) "
                         "VALUES (?, ?, ?)");
  Db.SetParamAsString(1, Firing.Guid);
  Db.SetParamAsDateTime(2, Firing.Time);
  // Not NULL for "no actions": empty strings are stored as NULL.
  Db.SetParamAsString(3, Firing.Actions.empty() ? std::string("none") : Firing.Actions);
  Db.Exec();
  Query.Free();
}

std::vector<TAlertFiring> ReadAlertFirings(TSQLiteDBEx &Db) {
  TLockGuard<TSQLiteDBEx> Guard(Db);
  std::vector<TAlertFiring> Result;
  TSQLiteQuery Query(Db, "SELECT GUID, FIRED_TIME, ACTIONS FROM ALERT_FIRED ORDER BY GUID");
  while (Db.Next())
    Result.push_back({Db.GetFieldAsString(0), Db.GetFieldAsDateTime(1), Db.GetFieldAsString(2)});
  Query.Free();
  return Result;
}
