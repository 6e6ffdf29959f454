/*
 * Reads speed tests, hourly ping records, downtimes and latency of a period from the database and
 * writes them as answers. The SQL texts share the parameters DATE_LO and DATE_HI, which one query
 * class binds; two templates then walk the rows, one for plain reading, one for writing a list.
 * Handlers take the database lock themselves, while the Read functions at the end leave it to
 * their caller. The row callbacks get no argument and read the current row through the database
 * object.
 */
#include "Core.Commands.Period.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.Latency.h"
#include "Core.PingSchedule.h"
#include "General.SQLiteDB.h"

#include <utility>

namespace {

// date() cuts off the time of day, so a test at 23:50 on the last day still counts. MAX_IN and
// MAX_OUT are means of the tests' peaks, not the highest peak: 100 and 300 give 200.
const char *const PeriodInfoSpeedSQL =
    "SELECT AVG(AVG_IN) AS AVG_IN, AVG(AVG_OUT) AS AVG_OUT , AVG(MAX_IN) AS MAX_IN, "
    "AVG(MAX_OUT) AS MAX_OUT, MIN(TIMESTAMP) AS MIN_TIMESTAMP, MAX(TIMESTAMP) AS MAX_TIMESTAMP "
    "FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI";
// Every row weighs the same, however many pings it holds: hours averaging 20 and 40 ms give 30. A
// row without answers divides by zero, which SQLite turns into NULL and AVG skips, yet it counts
// as full loss: 60 / (0 + 60) is 1. The factor 1.0 forces a real division; in integers 5 / 100
// would be 0.
const char *const PeriodInfoPingSQL =
    "SELECT AVG(PING_TOTAL / PING_COUNT) AS PING, AVG(DIFF_TOTAL / PING_COUNT) AS JITTER, "
    "AVG(1.0 * LOST_COUNT / (PING_COUNT + LOST_COUNT)) AS LOSS, MIN(DAY) AS MIN_DAY, "
    "MAX(DAY) AS MAX_DAY, COUNT(*) AS HOURS FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
// SUM over no rows is NULL in SQLite, not 0, so an empty period relies on NULL being read as 0.
const char *const PeriodInfoDowntimeSQL =
    "SELECT SUM(DURATION) AS DURATION FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodDataSpeedSQL =
    "SELECT * FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodDataPingSQL =
    "SELECT * FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
// FAMILY comes last in the order, so that two families going down at the same moment are listed
// the same way each time.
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
    // Binding goes through Db and names no query, so FQuery must have been opened before; members
    // are built ahead of this body, which ensures it.
    Db.SetParamByNameAsDate("DATE_LO", DateLo);
    Db.SetParamByNameAsDate("DATE_HI", DateHi);
  }
  // Both templates call this after the last row. An exception from a row callback skips it and
  // leaves the query to FQuery's destructor.
  void Free() { FQuery.Free(); }

private:
  TSQLiteQuery FQuery;
};

// Runs SQL and calls ReadRow for each row.
template <class TReadRow>
void ReadRows(TSQLiteDBEx &Db, const char *SQL, TDateTime DateLo, TDateTime DateHi,
              TReadRow ReadRow) {
  TPeriodQuery Query(Db, SQL, DateLo, DateHi);
  while (Db.Next())
    ReadRow();
  Query.Free();
}

// Runs SQL and writes one list with an item per row, in the order SQLite returns them.
template <class TWriteRow>
void WriteItemList(TSQLiteDBEx &Db, TCommandWriter &Writer, const char *List, const char *SQL,
                   TDateTime DateLo, TDateTime DateHi, TWriteRow WriteRow) {
  TPeriodQuery Query(Db, SQL, DateLo, DateHi);
  {
    // The guard ends with this block, so lists written one after another become neighbours without
    // a GoToRoot in between. A period without rows still gets its empty list.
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
  // Whatever is left is taken for an address and not checked here; since the comparisons are
  // exact, "IPv4" in capitals would also land here.
  return TLatencyScope::lsTarget;
}

// Shared by the hours and the targets, so both kinds of item carry the same names.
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
  TPeriodSummary Summary;
  {
    // Held for the three queries only; the answer is written from the copy in Summary.
    TLockGuard<TSQLiteDBEx> Guard(Database);
    Summary = ReadPeriodSummary(Database, DateLo, DateHi);
  }
  TXMLPushGuard Push(Writer);
  Writer.AddNode("speed");
  Writer.WriteFloat("avg-in", Summary.AvgIn);
  Writer.WriteFloat("avg-out", Summary.AvgOut);
  Writer.WriteFloat("max-in", Summary.MaxIn);
  Writer.WriteFloat("max-out", Summary.MaxOut);
  Writer.WriteDateTime("min-ts", Summary.FirstTest);
  Writer.WriteDateTime("max-ts", Summary.LastTest);
  // Push spans the whole function, so each further group has to start from the root or it would be
  // nested in the one before.
  Writer.GoToRoot();
  Writer.AddNode("ping");
  Writer.WriteFloat("ping", Summary.Ping);
  Writer.WriteFloat("loss", Summary.Loss);
  Writer.WriteFloat("jitter", Summary.Jitter);
  Writer.WriteDate("min-day", Summary.FirstDay);
  Writer.WriteDate("max-day", Summary.LastDay);
  Writer.GoToRoot();
  Writer.AddNode("downtime");
  Writer.WriteInteger("duration", Summary.Downtime);
}

void HandleGetPeriodData(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer) {
  TSQLiteDBEx &Database = Parts.Database;
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  // Stays locked to the end, unlike in HandleGetPeriodInfo, because each row goes straight from
  // the database into the answer. One lock over all three lists also keeps other holders of it
  // from changing the data between them.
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
    // Totals are sent undivided and the reader divides by the count: 1200 ms over 60 pings is 20
    // ms each.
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
    // Scope is passed twice, as a kind and as text, because for a single target the text is the
    // address to look for.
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
  // Leaves "latency", so that "targets" becomes a list of its own.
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

// Runs three queries in turn, each freed before the next is opened. The speed, ping and downtime
// parts come from different tables, so one may be empty while the others have values, and the
// first test need not fall on the first ping day.
TPeriodSummary ReadPeriodSummary(TSQLiteDBEx &Db, TDateTime DateLo, TDateTime DateHi) {
  TPeriodSummary Summary;
  // Aggregates always yield one row.
  ReadRows(Db, PeriodInfoSpeedSQL, DateLo, DateHi, [&] {
    Summary.AvgIn = Db.GetFieldByNameAsDouble("AVG_IN");
    Summary.AvgOut = Db.GetFieldByNameAsDouble("AVG_OUT");
    Summary.MaxIn = Db.GetFieldByNameAsDouble("MAX_IN");
    Summary.MaxOut = Db.GetFieldByNameAsDouble("MAX_OUT");
    Summary.FirstTest = Db.GetFieldByNameAsDateTime("MIN_TIMESTAMP");
    Summary.LastTest = Db.GetFieldByNameAsDateTime("MAX_TIMESTAMP");
  });
  ReadRows(Db, PeriodInfoPingSQL, DateLo, DateHi, [&] {
    Summary.Ping = Db.GetFieldByNameAsDouble("PING");
    Summary.Loss = Db.GetFieldByNameAsDouble("LOSS");
    Summary.Jitter = Db.GetFieldByNameAsDouble("JITTER");
    Summary.FirstDay = Db.GetFieldByNameAsDate("MIN_DAY");
    Summary.LastDay = Db.GetFieldByNameAsDate("MAX_DAY");
    // Counts rows, including those in which every ping was lost.
    Summary.MeasuredHours = Db.GetFieldByNameAsInt("HOURS");
  });
  ReadRows(Db, PeriodInfoDowntimeSQL, DateLo, DateHi,
           [&] { Summary.Downtime = Db.GetFieldByNameAsInt("DURATION"); });
  return Summary;
}

std::vector<TPeriodSpeed> ReadPeriodSpeeds(TSQLiteDBEx &Db, TDateTime DateLo, TDateTime DateHi) {
  std::vector<TPeriodSpeed> Rows;
  ReadRows(Db, PeriodDataSpeedSQL, DateLo, DateHi, [&] {
    // The order must match the members of TPeriodSpeed: the four rates are all int, so a swapped
    // pair would still compile.
    Rows.push_back({Db.GetFieldByNameAsDateTime("TIMESTAMP"), Db.GetFieldByNameAsInt("AVG_IN"),
                    Db.GetFieldByNameAsInt("AVG_OUT"), Db.GetFieldByNameAsInt("MAX_IN"),
                    Db.GetFieldByNameAsInt("MAX_OUT")});
  });
  return Rows;
}

std::vector<TPeriodDowntime> ReadPeriodDowntimes(TSQLiteDBEx &Db, TDateTime DateLo,
                                                 TDateTime DateHi) {
  std::vector<TPeriodDowntime> Rows;
  ReadRows(Db, PeriodDataDowntimeSQL, DateLo, DateHi, [&] {
    // Day and Started share one type as well; the compiler would not notice them exchanged.
    Rows.push_back({Db.GetFieldByNameAsDate("DAY"), Db.GetFieldByNameAsTime("STARTED"),
                    Db.GetFieldByNameAsInt("DURATION")});
  });
  return Rows;
}
