/*
 * Wraps one run's results in a task for the write queue. The task holds copies of the figures and
 * the time of the call, so a delayed write still carries the time of the run; only the database is
 * held by reference.
 */
#include "Core.SpeedResult.h"

#include "Core.DB.h"
#include "Core.PendingWrites.h"
#include "Core.ResponsivenessDB.h"
#include "General.DateTime.h"

void SaveSpeedTestResult(TPendingWrites &Writes, TDatabase &Db, const TSpeedItem &Upload,
                         const TSpeedItem &Download, const std::optional<TResponsiveness> &Latency,
                         const TRunBytes &Bytes) {
  // Kept in memory while the database cannot take it (locked, disk full).
  Writes.Add([&Db, Time = Now(), Upload, Download, Latency, Bytes] {
    TSQLiteQuery Query(Db, "INSERT OR IGNORE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, "
                           "MAX_OUT) VALUES (:TIMESTAMP, :AVG_IN, :AVG_OUT, :MAX_IN, :MAX_OUT)");
    Db.SetParamByNameAsDateTime("TIMESTAMP", Time);
    // IN is the download, OUT the upload: Download.Avg 900 and Upload.Avg 100 give AVG_IN 900,
    // AVG_OUT 100.
    Db.SetParamByNameAsInt64("AVG_IN", Download.Avg);
    Db.SetParamByNameAsInt64("AVG_OUT", Upload.Avg);
    Db.SetParamByNameAsInt64("MAX_IN", Download.Max);
    Db.SetParamByNameAsInt64("MAX_OUT", Upload.Max);
    Db.Exec();
    Query.Free();
    if (Latency)
      InsertResponsiveness(Db, Time, *Latency);
    if (Bytes.Total() > 0)
      InsertSpeedBytes(Db, Time, Bytes);
  });
}
