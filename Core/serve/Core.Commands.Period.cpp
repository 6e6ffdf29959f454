#include "Core.Commands.Period.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.Latency.h"
#include "Core.PingSchedule.h"
#include "General.SQLiteDB.h"

#include <utility>

namespace {

const char *const PeriodInfoSpeedSQL =
    "SELECT AVG(AVG_IN) AS AVG_IN, AVG(AVG_OUT) AS AVG_OUT , AVG(MAX_IN) AS MAX_IN, "
    "AVG(MAX_OUT) AS MAX_OUT, MIN(TIMESTAMP) AS MIN_TIMESTAMP, MAX(TIMESTAMP) AS MAX_TIMESTAMP "
    "FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodInfoPingSQL =
    "SELECT AVG(PING_TOTAL / PING_COUNT) AS PING, AVG(DIFF_TOTAL / PING_COUNT) AS JITTER, "
    "AVG(1.0 * LOST_COUNT / (PING_COUNT + LOST_COUNT)) AS LOSS, MIN(DAY) AS MIN_DAY, "
    "MAX(DAY) AS MAX_DAY FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodInfoDowntimeSQL =
    "SELECT SUM(DURATION) AS DURATION FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodDataSpeedSQL =
    "SELECT * FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodDataPingSQL =
    "SELECT * FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const FamilyDowntimeSQL =
    "SELECT * FROM FAMILY_DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI ORDER BY DAY, STARTED, "
    "FAMILY";
const char *const PeriodDataDowntimeSQL =
    "SELECT * FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";

// Opens SQL with DATE_LO and DATE_HI bound as dates (the zero date binds NULL,
// which matches nothing). The caller holds the lock of Db.
class TPeriodQuery {
public:
  TPeriodQuery(TSQLiteDBEx &Db, const char *SQL, TDateTime DateLo, TDateTime DateHi)
      : FQuery(Db, SQL) {
    Db.SetParamByNameAsDate("DATE_LO", DateLo);
    Db.SetParamByNameAsDate("DATE_HI", DateHi);
  }
  void Free() { FQuery.Free(); }

private:
  TSQLiteQuery FQuery;
};

// Runs SQL and writes one group from its row (aggregates always yield one).
template <class TWriteRow>
void WriteSummaryGroup(TSQLiteDBEx &Db, TCommandWriter &Writer, const char *Group, const char *SQL,
                       TDateTime DateLo, TDateTime DateHi, TWriteRow WriteRow) {
  TPeriodQuery Query(Db, SQL, DateLo, DateHi);
  {
    TXMLPushGuard Push(Writer);
    if (Db.Next()) {
      Writer.AddNode(Group);
      WriteRow();
    }
  }
  Query.Free();
}

// Runs SQL and writes one list with an item per row, in the order SQLite returns them.
template <class TWriteRow>
void WriteItemList(TSQLiteDBEx &Db, TCommandWriter &Writer, const char *List, const char *SQL,
                   TDateTime DateLo, TDateTime DateHi, TWriteRow WriteRow) {
  TPeriodQuery Query(Db, SQL, DateLo, DateHi);
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode(List);
    while (Db.Next()) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      WriteRow();
    }
  }
  Query.Free();
}

// "all" (or nothing), "ipv4", "ipv6" or a target's address.
TLatencyScope ScopeOf(const std::string &Text) {
  if (Text.empty() || Text == "all")
    return TLatencyScope::lsAll;
  if (Text == "ipv4")
    return TLatencyScope::lsIPv4;
  if (Text == "ipv6")
    return TLatencyScope::lsIPv6;
  return TLatencyScope::lsTarget;
}

void WriteLatencyValues(TCommandWriter &Writer, const TLatencyHour &Hour) {
  Writer.WriteInt64("answered", static_cast<int64_t>(Hour.Answered));
  Writer.WriteInt64("lost", static_cast<int64_t>(Hour.Lost));
  const std::pair<const char *, uint32_t> Values[] = {
      {"p10", Hour.P10}, {"p25", Hour.P25}, {"p50", Hour.P50}, {"p75", Hour.P75},
      {"p90", Hour.P90}, {"p95", Hour.P95}, {"p99", Hour.P99}, {"max", Hour.Max}};
  for (const auto &[Name, Value] : Values)
    Writer.WriteInt64(Name, Value);
}

} // namespace

void HandleGetPeriodInfo(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer) {
  TSQLiteDBEx &Database = Parts.Database;
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  // One lock for the three statements, so that they see one state.
  TLockGuard<TSQLiteDBEx> Guard(Database);
  WriteSummaryGroup(Database, Writer, "speed", PeriodInfoSpeedSQL, DateLo, DateHi, [&] {
    Writer.WriteFloat("avg-in", Database.GetFieldByNameAsDouble("AVG_IN"));
    Writer.WriteFloat("avg-out", Database.GetFieldByNameAsDouble("AVG_OUT"));
    Writer.WriteFloat("max-in", Database.GetFieldByNameAsDouble("MAX_IN"));
    Writer.WriteFloat("max-out", Database.GetFieldByNameAsDouble("MAX_OUT"));
    Writer.WriteDateTime("min-ts", Database.GetFieldByNameAsDateTime("MIN_TIMESTAMP"));
    Writer.WriteDateTime("max-ts", Database.GetFieldByNameAsDateTime("MAX_TIMESTAMP"));
  });
  WriteSummaryGroup(Database, Writer, "ping", PeriodInfoPingSQL, DateLo, DateHi, [&] {
    Writer.WriteFloat("ping", Database.GetFieldByNameAsDouble("PING"));
    Writer.WriteFloat("loss", Database.GetFieldByNameAsDouble("LOSS"));
    Writer.WriteFloat("jitter", Database.GetFieldByNameAsDouble("JITTER"));
    Writer.WriteDate("min-day", Database.GetFieldByNameAsDate("MIN_DAY"));
    Writer.WriteDate("max-day", Database.GetFieldByNameAsDate("MAX_DAY"));
  });
  WriteSummaryGroup(Database, Writer, "downtime", PeriodInfoDowntimeSQL, DateLo, DateHi, [&] {
    Writer.WriteInteger("duration", Database.GetFieldByNameAsInt("DURATION"));
  });
}

void HandleGetPeriodData(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer) {
  TSQLiteDBEx &Database = Parts.Database;
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(Database);
  WriteItemList(Database, Writer, "speed", PeriodDataSpeedSQL, DateLo, DateHi, [&] {
    Writer.WriteDateTime("ts", Database.GetFieldByNameAsDateTime("TIMESTAMP"));
    Writer.WriteInteger("avg-in", Database.GetFieldByNameAsInt("AVG_IN"));
    Writer.WriteInteger("avg-out", Database.GetFieldByNameAsInt("AVG_OUT"));
    Writer.WriteInteger("max-in", Database.GetFieldByNameAsInt("MAX_IN"));
    Writer.WriteInteger("max-out", Database.GetFieldByNameAsInt("MAX_OUT"));
  });
  WriteItemList(Database, Writer, "ping", PeriodDataPingSQL, DateLo, DateHi, [&] {
    Writer.WriteDate("day", Database.GetFieldByNameAsDate("DAY"));
    Writer.WriteInteger("hour", Database.GetFieldByNameAsInt("HOUR"));
    Writer.WriteInteger("ping-best", Database.GetFieldByNameAsInt("BEST_PING"));
    Writer.WriteInteger("ping-total", Database.GetFieldByNameAsInt("PING_TOTAL"));
    Writer.WriteInteger("diff-total", Database.GetFieldByNameAsInt("DIFF_TOTAL"));
    Writer.WriteInteger("ping-count", Database.GetFieldByNameAsInt("PING_COUNT"));
    Writer.WriteInteger("lost-count", Database.GetFieldByNameAsInt("LOST_COUNT"));
  });
  WriteItemList(Database, Writer, "downtime", PeriodDataDowntimeSQL, DateLo, DateHi, [&] {
    Writer.WriteDate("day", Database.GetFieldByNameAsDate("DAY"));
    Writer.WriteTime("started", Database.GetFieldByNameAsTime("STARTED"));
    Writer.WriteInteger("duration", Database.GetFieldByNameAsInt("DURATION"));
  });
}

void HandleGetPingSchedule(const TCommandParts &Parts, TCommandReader &Reader,
                           TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(Parts.Database);
  WritePingScheduleList(Parts.Database, Writer, DateLo, DateHi);
}

void HandleGetLatency(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer) {
  TSQLiteDBEx &Database = Parts.Database;
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  const std::string Scope = Reader.ReadString("scope");
  TLatencyPeriod Period;
  {
    TLockGuard<TSQLiteDBEx> Guard(Database);
    Period = ReadLatencyPeriod(Database, DateLo, DateHi, ScopeOf(Scope), Scope);
  }
  TXMLPushGuard Push(Writer);
  Writer.AddNode("latency");
  for (const TLatencyHour &Hour : Period.Series) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteDate("day", Hour.Day);
    Writer.WriteInteger("hour", Hour.Hour);
    WriteLatencyValues(Writer, Hour);
  }
  Writer.GoToRoot();
  Writer.AddNode("targets");
  for (const TLatencyTarget &Target : Period.Targets) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteString("target", Target.Target);
    Writer.WriteInteger("family", Target.Family);
    WriteLatencyValues(Writer, Target.Values);
  }
}

void HandleGetFamilyDowntime(const TCommandParts &Parts, TCommandReader &Reader,
                             TCommandWriter &Writer) {
  TSQLiteDBEx &Database = Parts.Database;
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(Database);
  WriteItemList(Database, Writer, "downtime", FamilyDowntimeSQL, DateLo, DateHi, [&] {
    Writer.WriteInteger("family", Database.GetFieldByNameAsInt("FAMILY"));
    Writer.WriteDate("day", Database.GetFieldByNameAsDate("DAY"));
    Writer.WriteTime("started", Database.GetFieldByNameAsTime("STARTED"));
    Writer.WriteInteger("duration", Database.GetFieldByNameAsInt("DURATION"));
  });
}
