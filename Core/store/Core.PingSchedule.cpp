/*
 * Stores ping schedule entries by their time and writes those of a range of days as nested nodes,
 * binding, running and reading each prepared statement through Db.
 */
#include "Core.PingSchedule.h"

#include "Common.Streaming.h"
#include "General.SQLiteDB.h"

void InsertPingSchedule(TSQLiteDB &Db, TDateTime Time, int PingInterval, bool Started) {
  // A start with interval 30 and a change to 60 in the same second leave one row with interval 60
  // and STARTED 1.
  TSQLiteQuery Query(Db,
                     "INSERT INTO PING_SCHEDULE (TIMESTAMP, PING_INTERVAL, STARTED) VALUES "
                     "(:TIMESTAMP, :PING_INTERVAL, :STARTED) ON CONFLICT (TIMESTAMP) DO UPDATE SET "
                     "PING_INTERVAL = excluded.PING_INTERVAL, "
                     "STARTED = max(STARTED, excluded.STARTED)");
  Db.SetParamByNameAsDateTime("TIMESTAMP", Time);
  Db.SetParamByNameAsInt("PING_INTERVAL", PingInterval);
  Db.SetParamByNameAsInt("STARTED", Started ? 1 : 0);
  Db.Exec();
  Query.Free();
}

void WritePingScheduleList(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo,
                           TDateTime DateHi) {
  // The row before DATE_LO tells which interval was in force when the range opens. Its ORDER BY
  // and LIMIT sit in an inner SELECT because SQLite takes them only after the last part of a UNION
  // ALL.
  TSQLiteQuery Query(Db,
                     "SELECT * FROM (SELECT * FROM PING_SCHEDULE WHERE date(TIMESTAMP) < :DATE_LO "
                     "ORDER BY TIMESTAMP DESC LIMIT 1) UNION ALL SELECT * FROM PING_SCHEDULE "
                     "WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI ORDER BY TIMESTAMP");
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode("schedule");
    while (Db.Next()) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      Writer.WriteDateTime("ts", Db.GetFieldByNameAsDateTime("TIMESTAMP"));
      Writer.WriteInteger("ping", Db.GetFieldByNameAsInt("PING_INTERVAL"));
      Writer.WriteBoolean("started", Db.GetFieldByNameAsInt("STARTED") != 0);
    }
  }
  Query.Free();
}
