/*
 * Stores the fault locator's verdicts in SQLite and reads them back for the console. Rows travel
 * in a TVerdictBatch: the database writer merges later batches into a waiting one with Absorb,
 * then calls Write inside its transaction, which inserts the outages, adds the hourly counts and
 * updates the mark in CONFIG. An outage is matched to its DOWNTIME row by local start second, and
 * its shares are rescaled when the two durations differ. The reading side turns a range of days
 * into rows or into the XML answer. The functions share the one connection, so its lock must be
 * held around them.
 */
#include "Core.Verdicts.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "General.SQLiteDB.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// OR IGNORE turns a key that is already taken into zero affected rows instead of an error;
// ExecInsert relies on that to report a taken start.
const char *const VerdictInsertSQL =
    "INSERT OR IGNORE INTO OUTAGE_VERDICT (DAY, STARTED, KIND, DURATION, VERDICT, HOME, "
    "PROVIDER, BEYOND, UNKNOWN, REASON) VALUES (:DAY, :STARTED, :KIND, :DURATION, :VERDICT, "
    ":HOME, :PROVIDER, :BEYOND, :UNKNOWN, :REASON)";
// Gives a row only when the DOWNTIME row exists and has no 'down' verdict. A 'dns' verdict with
// the same start does not count as one.
const char *const DowntimeWithoutVerdictSQL =
    "SELECT D.DURATION FROM DOWNTIME D WHERE D.DAY = :DAY AND D.STARTED = :STARTED AND NOT EXISTS "
    "(SELECT 1 FROM OUTAGE_VERDICT V WHERE V.DAY = D.DAY AND V.STARTED = D.STARTED AND "
    "V.KIND = 'down')";
// In the update part a bare column is the stored count and excluded is the new one, so repeated
// writes for an hour add up instead of replacing each other.
const char *const HourAddSQL =
    "INSERT INTO HOUR_VERDICT (DAY, HOUR, HOME, PROVIDER, BEYOND, UNKNOWN) VALUES (:DAY, :HOUR, "
    ":HOME, :PROVIDER, :BEYOND, :UNKNOWN) ON CONFLICT (DAY, HOUR) DO UPDATE SET "
    "HOME = HOME + excluded.HOME, PROVIDER = PROVIDER + excluded.PROVIDER, "
    "BEYOND = BEYOND + excluded.BEYOND, UNKNOWN = UNKNOWN + excluded.UNKNOWN";
const char *const OutagesSQL = "SELECT * FROM OUTAGE_VERDICT WHERE DAY BETWEEN :DATE_LO AND "
                               ":DATE_HI ORDER BY DAY, STARTED, KIND";
const char *const HoursSQL =
    "SELECT * FROM HOUR_VERDICT WHERE DAY BETWEEN :DATE_LO AND :DATE_HI ORDER BY DAY, HOUR";

// The seconds a period may move to find a free start, as in DOWNTIME.
constexpr int MaxStartShift = 60;

// The DURATION of the DOWNTIME row of Day and Started when it has no verdict yet.
std::optional<int> DowntimeAwaitingVerdict(TSQLiteDB &Db, TDateTime Day, TDateTime Started) {
  std::optional<int> Duration;
  TSQLiteQuery Query(Db, DowntimeWithoutVerdictSQL);
  Db.SetParamByNameAsDate("DAY", Day);
  Db.SetParamByNameAsTime("STARTED", Started);
  if (Db.Next())
    Duration = Db.GetFieldAsInt(0);
  Query.Free();
  return Duration;
}

TOutageVerdictRow WithDuration(TOutageVerdictRow Row, int Duration) {
  // Equal durations leave the shares exactly as they came. Otherwise they keep their proportions:
  // 40 s home and 20 s provider of a 60 s row become 42 and 21 when DOWNTIME says 63.
  if (Duration == Row.Duration)
    return Row;
  const int64_t Held[4] = {Row.Seconds.Home, Row.Seconds.Provider, Row.Seconds.Beyond,
                           Row.Seconds.Unknown};
  Row.Seconds = ScaleVerdictShares(Held, Duration);
  Row.Duration = Duration;
  return Row;
}

// True when the row went in under Started.
bool ExecInsert(TSQLiteDB &Db, const TOutageVerdictRow &Row, TDateTime Day, TDateTime Started) {
  TSQLiteQuery Query(Db, VerdictInsertSQL);
  Db.SetParamByNameAsDate("DAY", Day);
  Db.SetParamByNameAsTime("STARTED", Started);
  Db.SetParamByNameAsString("KIND", Row.Kind);
  Db.SetParamByNameAsInt("DURATION", Row.Duration);
  Db.SetParamByNameAsString("VERDICT", Row.Verdict);
  Db.SetParamByNameAsInt("HOME", Row.Seconds.Home);
  Db.SetParamByNameAsInt("PROVIDER", Row.Seconds.Provider);
  Db.SetParamByNameAsInt("BEYOND", Row.Seconds.Beyond);
  Db.SetParamByNameAsInt("UNKNOWN", Row.Seconds.Unknown);
  Db.SetParamByNameAsString("REASON", Row.Reason);
  Db.Exec();
  const bool Inserted = Db.RowsAffected() > 0;
  Query.Free();
  return Inserted;
}

// The local starts the row may take: its own second, then the next ones of its day.
std::vector<TDateTime> CandidateStarts(std::chrono::system_clock::time_point Started) {
  // The shift is added to the time point before the conversion to local time, so a clock change
  // within the minute is followed. The list stops at the end of the day because the rows share one
  // DAY: a start at 23:59:30 gives 30 candidates, up to 23:59:59.
  std::vector<TDateTime> Starts;
  const TDateTime Day = DateOf(LocalDateTimeFromTimePoint(Started));
  for (int Shift = 0; Shift <= MaxStartShift; ++Shift) {
    const TDateTime Moved = LocalDateTimeFromTimePoint(Started + std::chrono::seconds(Shift));
    if (DateOf(Moved) != Day)
      break;
    Starts.push_back(Moved);
  }
  return Starts;
}

void WriteSplit(TCommandWriter &Writer, TSQLiteDB &Db) {
  Writer.WriteInteger("home", Db.GetFieldByNameAsInt("HOME"));
  Writer.WriteInteger("provider", Db.GetFieldByNameAsInt("PROVIDER"));
  Writer.WriteInteger("beyond", Db.GetFieldByNameAsInt("BEYOND"));
  Writer.WriteInteger("unknown", Db.GetFieldByNameAsInt("UNKNOWN"));
}

// List Name with an item per row of SQL over the days DateLo to DateHi.
template <class TWriteItem>
void WriteList(TSQLiteDB &Db, TCommandWriter &Writer, const char *Name, const char *SQL,
               TDateTime DateLo, TDateTime DateHi, TWriteItem WriteItem) {
  TSQLiteQuery Query(Db, SQL);
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode(Name);
    while (Db.Next()) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      // The callback gets no argument: it reads the current row from the same Db, so it must not
      // start another query there.
      WriteItem();
    }
  }
  Query.Free();
}

} // namespace

// Negative times count as zero. With 1, 1, 1 and 0 held and 10 seconds to share, each of the first
// three gets 3 with remainder 1, and the second left over goes to the first: 4, 3, 3, 0.
TVerdictSplit ScaleVerdictShares(const int64_t (&Ms)[4], int Seconds) {
  int64_t Total = 0;
  for (int64_t Value : Ms)
    Total += std::max<int64_t>(Value, 0);
  int Shares[4] = {0, 0, 0, Total > 0 ? 0 : Seconds};
  if (Total > 0) {
    int64_t Remainders[4];
    int Given = 0;
    for (int I = 0; I < 4; ++I) {
      // The product needs 64 bits: a day in milliseconds times a day in seconds is about 7.5
      // million million.
      const int64_t Scaled = std::max<int64_t>(Ms[I], 0) * Seconds;
      Shares[I] = static_cast<int>(Scaled / Total);
      Remainders[I] = Scaled % Total;
      Given += Shares[I];
    }
    // The seconds left by rounding down go to the largest remainders, earlier first.
    for (; Given < Seconds; ++Given) {
      int Best = 0;
      for (int I = 1; I < 4; ++I)
        if (Remainders[I] > Remainders[Best])
          Best = I;
      ++Shares[Best];
      // A place that got a second is out of the running. Rounding down four shares loses at most
      // three seconds, so no place needs a second turn.
      Remainders[Best] = -1;
    }
  }
  return {Shares[0], Shares[1], Shares[2], Shares[3]};
}

void InsertOutageVerdict(TSQLiteDB &Db, const TOutageVerdictRow &Row) {
  const std::vector<TDateTime> Starts = CandidateStarts(Row.Started);
  if (Starts.empty())
    return;
  const TDateTime Day = DateOf(Starts.front());
  // This pass comes first so that a verdict lands under the start the uptime monitor really used.
  // For a period starting at 10:00:05 whose DOWNTIME row was moved to 10:00:06 with 42 s, the
  // first second finds nothing and the next stores the verdict with 42 s.
  if (Row.Kind == "down")
    for (TDateTime Started : Starts)
      if (const std::optional<int> Duration = DowntimeAwaitingVerdict(Db, Day, Started))
        if (ExecInsert(Db, WithDuration(Row, *Duration), Day, Started))
          return;
  // Reached by 'dns' rows, and by 'down' rows that found no DOWNTIME row waiting. The row keeps
  // its own duration and takes the first second the insert accepts; when all candidates are taken,
  // nothing is stored.
  for (TDateTime Started : Starts)
    if (ExecInsert(Db, Row, Day, Started))
      return;
}

// Day and hour come from the same local time. When the clock goes back, both passes through the
// repeated hour add to one row.
void AddHourVerdict(TSQLiteDB &Db, const THourVerdictRow &Row) {
  const TDateTime Time = LocalDateTimeFromTimePoint(Row.Time);
  TSQLiteQuery Query(Db, HourAddSQL);
  Db.SetParamByNameAsDate("DAY", Time);
  Db.SetParamByNameAsInt("HOUR", DecodeDateTime(Time).Hour);
  Db.SetParamByNameAsInt("HOME", Row.Cycles.Home);
  Db.SetParamByNameAsInt("PROVIDER", Row.Cycles.Provider);
  Db.SetParamByNameAsInt("BEYOND", Row.Cycles.Beyond);
  Db.SetParamByNameAsInt("UNKNOWN", Row.Cycles.Unknown);
  Db.Exec();
  Query.Free();
}

// Empty text deletes the row instead of storing an empty value, and ReadVerdictMark returns empty
// text for a missing row, so a cleared mark and one never set read alike.
void WriteVerdictMark(TSQLiteDB &Db, const std::string &Key, const std::string &Text) {
  TSQLiteQuery Query(Db, Text.empty() ? "DELETE FROM CONFIG WHERE PARAM_NAME = :NAME"
                                      : "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, "
                                        "PARAM_VALUE) VALUES (:NAME, :VALUE)");
  Db.SetParamByNameAsString("NAME", Key);
  // The DELETE statement has no :VALUE parameter, so it is bound for the insert only.
  if (!Text.empty())
    Db.SetParamByNameAsString("VALUE", Text);
  Db.Exec();
  Query.Free();
}

std::string ReadVerdictMark(TSQLiteDB &Db, const std::string &Key) {
  std::string Text;
  TSQLiteQuery Query(Db, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = :NAME");
  Db.SetParamByNameAsString("NAME", Key);
  if (Db.Next())
    Text = Db.GetFieldAsString(0);
  Query.Free();
  return Text;
}

// Leaves the batch as it was: when the transaction is rolled back, the writer keeps the batch and
// calls this again with the same rows.
void TVerdictBatch::Write() {
  for (const TOutageVerdictRow &Row : Outages)
    InsertOutageVerdict(FDb, Row);
  for (const THourVerdictRow &Row : Hours)
    AddHourVerdict(FDb, Row);
  if (MarkChanged)
    WriteVerdictMark(FDb, MarkKey, Mark);
}

bool TVerdictBatch::Absorb(TWriteBatch &Later) {
  // A batch of another kind is refused, and the writer then looks for a different one or queues it
  // on its own.
  auto *Rows = dynamic_cast<TVerdictBatch *>(&Later);
  if (!Rows)
    return false;
  Outages.insert(Outages.end(), Rows->Outages.begin(), Rows->Outages.end());
  Hours.insert(Hours.end(), Rows->Hours.begin(), Rows->Hours.end());
  // Only the newest mark matters, so a later change replaces the earlier one. A later batch
  // without a change must not wipe a mark still waiting to be written.
  if (Rows->MarkChanged) {
    MarkChanged = true;
    Mark = Rows->Mark;
    MarkKey = Rows->MarkKey;
  }
  // The rows now belong to this batch; emptying the other keeps the hourly counts from being added
  // twice if it were written too.
  Rows->Outages.clear();
  Rows->Hours.clear();
  Rows->MarkChanged = false;
  return true;
}

// Names what was lost when the writer has to give up on the batch. A changed mark is not
// mentioned.
std::string TVerdictBatch::Contents() const {
  return Format("%d outage verdicts and %d hours of verdicts", static_cast<int>(Outages.size()),
                static_cast<int>(Hours.size()));
}

std::vector<TStoredOutageVerdict> ReadOutageVerdicts(TSQLiteDB &Db, TDateTime DateLo,
                                                     TDateTime DateHi) {
  std::vector<TStoredOutageVerdict> Rows;
  TSQLiteQuery Query(Db, OutagesSQL);
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  while (Db.Next()) {
    TStoredOutageVerdict Row;
    Row.Day = Db.GetFieldByNameAsDate("DAY");
    Row.Started = Db.GetFieldByNameAsTime("STARTED");
    Row.Kind = Db.GetFieldByNameAsString("KIND");
    Row.Duration = Db.GetFieldByNameAsInt("DURATION");
    Row.Verdict = Db.GetFieldByNameAsString("VERDICT");
    Row.Seconds = {Db.GetFieldByNameAsInt("HOME"), Db.GetFieldByNameAsInt("PROVIDER"),
                   Db.GetFieldByNameAsInt("BEYOND"), Db.GetFieldByNameAsInt("UNKNOWN")};
    Row.Reason = Db.GetFieldByNameAsString("REASON");
    Rows.push_back(std::move(Row));
  }
  Query.Free();
  return Rows;
}

void WriteOutagesAnswer(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo, TDateTime DateHi) {
  const std::vector<TStoredOutageVerdict> Outages = ReadOutageVerdicts(Db, DateLo, DateHi);
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode("outages");
    for (const TStoredOutageVerdict &Row : Outages) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      Writer.WriteDate("day", Row.Day);
      Writer.WriteTime("started", Row.Started);
      Writer.WriteString("kind", Row.Kind);
      Writer.WriteInteger("duration", Row.Duration);
      Writer.WriteString("verdict", Row.Verdict);
      Writer.WriteInteger("home", Row.Seconds.Home);
      Writer.WriteInteger("provider", Row.Seconds.Provider);
      Writer.WriteInteger("beyond", Row.Seconds.Beyond);
      Writer.WriteInteger("unknown", Row.Seconds.Unknown);
      Writer.WriteString("reason", Row.Reason);
    }
  }
  // The hours are written straight from the query, row by row, while the outages above were first
  // read into memory.
  WriteList(Db, Writer, "hours", HoursSQL, DateLo, DateHi, [&] {
    Writer.WriteDate("day", Db.GetFieldByNameAsDate("DAY"));
    Writer.WriteInteger("hour", Db.GetFieldByNameAsInt("HOUR"));
    WriteSplit(Writer, Db);
  });
}
