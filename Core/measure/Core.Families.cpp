/*
 * Follows whether each address family has a target that answers, and turns its silence into stored
 * down periods. EndCycle queues a period when a family comes back, Finish queues one still running
 * at stop, and Recover queues one that a previous run left marked. Take empties the queue into a
 * TRows, which can absorb later batches before Write stores them. The free functions define the
 * text of a mark and how a period finds a free start second.
 */
#include "Core.Families.h"

#include "Core.Metrics.h"

#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace {

// A start already taken leaves the table unchanged, and the row count of 0 tells InsertDownPeriod
// to try the next second.
const char *const DownPeriodSQL = "INSERT OR IGNORE INTO DOWNTIME (DAY, STARTED, DURATION) "
                                  "VALUES (:DAY, :STARTED, :DURATION)";
const char *const FamilyDownSQL =
    "INSERT OR IGNORE INTO FAMILY_DOWNTIME (FAMILY, DAY, STARTED, DURATION) "
    "VALUES (:FAMILY, :DAY, :STARTED, :DURATION)";
const char *const DownPeriodAddSQL = "UPDATE DOWNTIME SET DURATION = DURATION + :DURATION "
                                     "WHERE DAY = :DAY AND STARTED = :STARTED";
const char *const FamilyDownAddSQL = "UPDATE FAMILY_DOWNTIME SET DURATION = DURATION + :DURATION "
                                     "WHERE FAMILY = :FAMILY AND DAY = :DAY AND STARTED = :STARTED";

const char *const DownMarkSQL = "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) "
                                "VALUES (:NAME, :VALUE)";
const char *const DownMarkClearSQL = "DELETE FROM CONFIG WHERE PARAM_NAME = :NAME";
const char *const DownMarkReadSQL = "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = :NAME";

// The seconds a period may move to find a free start.
constexpr int MaxStartShift = 60;

// Runs SQL (an insert or an update of a down period) with the period's values; returns
// the number of rows it changed.
int ExecDownPeriod(TSQLiteDB &Db, const char *SQL, int Family, TDateTime Day, TDateTime Started,
                   int Seconds) {
  TSQLiteQuery Query(Db, SQL);
  // Family 0 selects the DOWNTIME statements, which have no :FAMILY parameter to bind.
  if (Family != 0)
    Db.SetParamByNameAsInt("FAMILY", Family);
  Db.SetParamByNameAsDate("DAY", Day);
  Db.SetParamByNameAsTime("STARTED", Started);
  Db.SetParamByNameAsInt("DURATION", Seconds);
  Db.Exec();
  const int Changed = Db.RowsAffected();
  Query.Free();
  return Changed;
}

} // namespace

int SteadySeconds(int64_t StartMs, int64_t EndMs) {
  // An end at or before the start gives 0; 1999 ms give 1.
  return EndMs > StartMs ? static_cast<int>((EndMs - StartMs) / 1000) : 0;
}

void InsertDownPeriod(TSQLiteDB &Db, int Family, std::chrono::system_clock::time_point Started,
                      int Seconds) {
  const char *const Insert = Family == 0 ? DownPeriodSQL : FamilyDownSQL;
  const TDateTime Start = LocalDateTimeFromTimePoint(Started);
  const TDateTime Day = DateOf(Start);
  // With the start at 23:59:50, shifts 0 to 9 try the seconds up to 23:59:59; shift 10 reaches
  // midnight and ends the search, because the row must stay under the day it began.
  for (int Shift = 0; Shift <= MaxStartShift; ++Shift) {
    const TDateTime Moved = LocalDateTimeFromTimePoint(Started + std::chrono::seconds(Shift));
    if (DateOf(Moved) != Day)
      break;
    if (ExecDownPeriod(Db, Insert, Family, Day, Moved, Seconds) > 0)
      return;
  }
  // Every second tried was taken, the original start among them, so there is a row to lengthen and
  // the downtime still counts in the day's total.
  ExecDownPeriod(Db, Family == 0 ? DownPeriodAddSQL : FamilyDownAddSQL, Family, Day, Start,
                 Seconds);
}

void WriteDownMark(TSQLiteDB &Db, const std::string &Key,
                   std::chrono::system_clock::time_point Started,
                   std::chrono::system_clock::time_point Last, int Seconds) {
  using namespace std::chrono;
  TSQLiteQuery Query(Db, DownMarkSQL);
  Db.SetParamByNameAsString("NAME", Key);
  Db.SetParamByNameAsString(
      "VALUE", std::to_string(duration_cast<seconds>(Started.time_since_epoch()).count()) + " " +
                   std::to_string(duration_cast<seconds>(Last.time_since_epoch()).count()) + " " +
                   std::to_string(Seconds));
  Db.Exec();
  Query.Free();
}

void ClearDownMark(TSQLiteDB &Db, const std::string &Key) {
  TSQLiteQuery Query(Db, DownMarkClearSQL);
  Db.SetParamByNameAsString("NAME", Key);
  Db.Exec();
  Query.Free();
}

std::string ReadDownMark(TSQLiteDB &Db, const std::string &Key) {
  std::string Mark;
  TSQLiteQuery Query(Db, DownMarkReadSQL);
  Db.SetParamByNameAsString("NAME", Key);
  if (Db.Next())
    Mark = Db.GetFieldAsString(0);
  Query.Free();
  return Mark;
}

bool ParseDownMark(const std::string &Text, std::chrono::system_clock::time_point &Started,
                   std::chrono::system_clock::time_point &Last, int &Seconds) {
  int64_t First = 0, Second = 0, Length = 0;
  int End = 0;
  // %n stores the characters consumed and does not count in the result. "100 160 60" gives 3
  // fields and End 10, the text's full length; "100 160 60x" is refused because End falls short.
  // "100 160" gives 2 fields and a length of 60, "160 100" a length of 0.
  const int Fields = std::sscanf(Text.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64 "%n", &First,
                                 &Second, &Length, &End);
  if (Fields == 2)
    Length = std::max<int64_t>(Second - First, 0);
  else if (Fields != 3 || static_cast<size_t>(End) != Text.size())
    return false;
  // The length is read as 64 bits and checked here, before the cast to int below could cut it.
  if (Length < 0 || Length > std::numeric_limits<int>::max())
    return false;
  Started = std::chrono::system_clock::time_point(std::chrono::seconds(First));
  Last = std::chrono::system_clock::time_point(std::chrono::seconds(Second));
  Seconds = static_cast<int>(Length);
  return true;
}

std::string TFamilyWatch::FamilyDownMarkKey(int Family) {
  return Family == 6 ? "uptime.down.ipv6" : "uptime.down.ipv4";
}

TFamilyWatch::TFamilyWatch(std::vector<std::string> Targets, std::vector<int> Families)
    : FTargets(std::move(Targets)) {
  // Anything but AF_INET6 counts as IPv4. Families must have an entry for each target, as EndCycle
  // uses one index for both lists.
  for (int Family : Families)
    FFamilies.push_back(Family == AF_INET6 ? 6 : 4);
  // The outer loop fixes the order and the break keeps one state per family: targets of families
  // 6, 4, 4 give the states 4, 6.
  for (int Family : {4, 6})
    for (int Of : FFamilies)
      if (Of == Family) {
        FStates.push_back({Family});
        break;
      }
}

void TFamilyWatch::EndCycle(const TCycleTimes &Cycle, const std::vector<TEchoResult> &Echoes) {
  std::lock_guard Guard(FLock);
  FLastCycleTime = Cycle;
  // Set even when no family changes state, since the mark of a running period also carries the end
  // of the last cycle.
  FMarksChanged = true;
  FLastCycle.clear();
  for (size_t Index = 0; Index < FTargets.size() && Index < Echoes.size(); ++Index)
    FLastCycle.push_back(
        {FTargets[Index], FFamilies[Index], Echoes[Index].Answered, Echoes[Index].RoundTrip});
  for (TFamilyState &Family : FStates) {
    bool Tried = false, Answered = false;
    // FLastCycle is never longer than Echoes, so the index is valid in both.
    for (size_t Index = 0; Index < FLastCycle.size(); ++Index)
      if (FLastCycle[Index].Family == Family.Family && Echoes[Index].Tried) {
        Tried = true;
        Answered = Answered || Echoes[Index].Answered;
      }
    // A cycle cut short by the stop before the family's echoes says nothing about it.
    if (!Tried)
      continue;
    const TState State = Answered ? fsUp : fsDown;
    if (State == Family.State)
      continue;
    // Only leaving fsDown completes a period; the first cycle's step from fsNone to fsUp holds
    // nothing.
    if (Family.State == fsDown) {
      // Must come before Since and SinceMs are overwritten below. A family down from 0 ms that
      // answers in a cycle ending at 61500 ms is held with 61 seconds.
      FHeld.push_back({Family.Family, Family.Since, SteadySeconds(Family.SinceMs, Cycle.EndedMs)});
      AgentMetrics().NoteFamilyDownPeriodEnded(Family.Family, FHeld.back().Duration);
    }
    // Silent since the cycle's first echo; answering from its end.
    Family.State = State;
    Family.Since = State == fsDown ? Cycle.Began : Cycle.Ended;
    Family.SinceMs = State == fsDown ? Cycle.BeganMs : Cycle.EndedMs;
  }
}

// Each period held here leaves fsDown, so a second call does not hold it again and Take no longer
// lists it as running.
void TFamilyWatch::Finish(TTimePoint Now, int64_t NowMs) {
  std::lock_guard Guard(FLock);
  for (TFamilyState &Family : FStates)
    if (Family.State == fsDown) {
      FHeld.push_back({Family.Family, Family.Since, SteadySeconds(Family.SinceMs, NowMs)});
      // Stored now: no mark is left for the next start.
      Family.State = fsNone;
      Family.Since = Now;
      Family.SinceMs = NowMs;
    }
}

std::vector<TFamilyWatch::TDownPeriod>
TFamilyWatch::Recover(TSQLiteDB &Db, std::vector<std::pair<int, std::string>> &Unreadable) {
  std::vector<TDownPeriod> Recovered;
  // Both families are looked up, whatever the targets are now: the previous run may have had
  // others.
  for (int Family : {4, 6}) {
    const std::string Mark = ReadDownMark(Db, FamilyDownMarkKey(Family));
    TTimePoint Started, Last;
    int Seconds = 0;
    if (Mark.empty())
      continue;
    if (!ParseDownMark(Mark, Started, Last, Seconds)) {
      ClearDownMark(Db, FamilyDownMarkKey(Family)); // nothing to recover from it
      Unreadable.emplace_back(Family, Mark);
      continue;
    }
    // The mark stays in CONFIG until Write has stored the period, so a crash before that recovers
    // it again.
    Recovered.push_back({Family, Started, Seconds});
  }
  // FHeld is extended without FLock, so this has to run before another thread uses the object.
  FHeld.insert(FHeld.end(), Recovered.begin(), Recovered.end());
  return Recovered;
}

TFamilyWatch::TRows TFamilyWatch::Take() {
  std::lock_guard Guard(FLock);
  TRows Rows;
  // The swap empties FHeld under the lock, so each held period is handed out once, while running
  // ones are copied and go on.
  Rows.Periods.swap(FHeld);
  Rows.MarksDue = FMarksChanged;
  FMarksChanged = false;
  for (const TFamilyState &Family : FStates)
    if (Family.State == fsDown)
      Rows.Running.push_back(Family);
  Rows.Last = FLastCycleTime;
  return Rows;
}

void TFamilyWatch::TRows::Absorb(TRows &Later) {
  // A period that ended later takes its mark along: this batch's mark of it is past.
  for (const TDownPeriod &Period : Later.Periods)
    std::erase_if(Running,
                  [&](const TFamilyState &Family) { return Family.Family == Period.Family; });
  Periods.insert(Periods.end(), Later.Periods.begin(), Later.Periods.end());
  Later.Periods.clear();
  // No cycle ended between the two batches, so the marks of this one stand, except for families
  // whose period ended.
  if (!Later.MarksDue)
    return;
  MarksDue = true;
  Running = std::move(Later.Running);
  Last = Later.Last;
}

void TFamilyWatch::TRows::Write(TSQLiteDB &Db) const {
  // Periods go first: a family that came back and fell silent again has its old mark cleared here
  // and its new one written below. The other order would delete the new mark.
  for (const TDownPeriod &Period : Periods) {
    InsertDownPeriod(Db, Period.Family, Period.Started, Period.Duration);
    ClearDownMark(Db, FamilyDownMarkKey(Period.Family));
  }
  if (!MarksDue)
    return;
  for (const TFamilyState &Family : Running)
    WriteDownMark(Db, FamilyDownMarkKey(Family.Family), Family.Since, Last.Ended,
                  SteadySeconds(Family.SinceMs, Last.EndedMs));
}

std::vector<TFamilyWatch::TTargetState> TFamilyWatch::LastCycle() const {
  std::lock_guard Guard(FLock);
  return FLastCycle;
}

std::vector<TFamilyWatch::TFamilyState> TFamilyWatch::Families() const {
  std::lock_guard Guard(FLock);
  return FStates;
}
