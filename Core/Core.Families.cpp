/*
 * Tracks for IPv4 and IPv6 whether a cycle's echoes were answered, and stores the periods in which
 * a family was down. EndCycle moves each family between up and down and holds a period once it
 * ends; a period still running is kept as a mark in CONFIG, which Recover turns into a held period
 * at the next start. Held rows reach the database either through Write followed by Written, or
 * through Take, whose TRows can be merged with Absorb and written by another thread. Storing a
 * period also deletes its family's mark.
 */
#include "Core.Families.h"

#include "Core.DB.h"
#include "Core.Metrics.h"

#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>

namespace {

// The table's key is FAMILY, DAY and STARTED, so storing the same period twice keeps the first row
// instead of raising.
const char *const FamilyDownSQL =
    "INSERT OR IGNORE INTO FAMILY_DOWNTIME (FAMILY, DAY, STARTED, DURATION) "
    "VALUES (:FAMILY, :DAY, :STARTED, :DURATION)";

const char *const DownMarkSQL = "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) "
                                "VALUES (:NAME, :VALUE)";
const char *const DownMarkClearSQL = "DELETE FROM CONFIG WHERE PARAM_NAME = :NAME";
const char *const DownMarkReadSQL = "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = :NAME";

// Whole seconds from Start to End, fraction dropped.
int SecondsBetween(TFamilyWatch::TTimePoint Start, TFamilyWatch::TTimePoint End) {
  using namespace std::chrono;
  // The smaller time is subtracted from the larger, so a system clock set back in between still
  // gives a length of zero or more. 61999 ms gives 61.
  return static_cast<int>(
      duration_cast<milliseconds>(End > Start ? End - Start : Start - End).count() / 1000);
}

} // namespace

void WriteDownMark(const std::string &Key, std::chrono::system_clock::time_point Started,
                   std::chrono::system_clock::time_point Last) {
  using namespace std::chrono;
  // Values are bound and the statement run through Database rather than Query, so the caller's
  // lock has to cover the whole sequence.
  TSQLiteQuery Query(*Database, DownMarkSQL);
  Database->SetParamByNameAsString("NAME", Key);
  Database->SetParamByNameAsString(
      "VALUE", std::to_string(duration_cast<seconds>(Started.time_since_epoch()).count()) + " " +
                   std::to_string(duration_cast<seconds>(Last.time_since_epoch()).count()));
  Database->Exec();
  Query.Free();
}

void ClearDownMark(const std::string &Key) {
  TSQLiteQuery Query(*Database, DownMarkClearSQL);
  Database->SetParamByNameAsString("NAME", Key);
  Database->Exec();
  Query.Free();
}

std::string ReadDownMark(const std::string &Key) {
  std::string Mark;
  TSQLiteQuery Query(*Database, DownMarkReadSQL);
  Database->SetParamByNameAsString("NAME", Key);
  if (Database->Next())
    Mark = Database->GetFieldAsString(0);
  Query.Free();
  return Mark;
}

bool ParseDownMark(const std::string &Text, std::chrono::system_clock::time_point &Started,
                   std::chrono::system_clock::time_point &Last) {
  int64_t First = 0, Second = 0;
  // Both numbers must be present. Equal ones are accepted and mean a period of 0 seconds; on
  // false, Started and Last keep their values.
  if (std::sscanf(Text.c_str(), "%" SCNd64 " %" SCNd64, &First, &Second) != 2 || Second < First)
    return false;
  Started = std::chrono::system_clock::time_point(std::chrono::seconds(First));
  Last = std::chrono::system_clock::time_point(std::chrono::seconds(Second));
  return true;
}

std::string TFamilyWatch::FamilyDownMarkKey(int Family) {
  return Family == 6 ? "uptime.down.ipv6" : "uptime.down.ipv4";
}

TFamilyWatch::TFamilyWatch(std::vector<std::string> Targets, std::vector<int> Families)
    : FTargets(std::move(Targets)) {
  // Families must run parallel to Targets, since EndCycle looks up both by the same index.
  for (int Family : Families)
    FFamilies.push_back(Family == AF_INET6 ? 6 : 4);
  // Gives one state per family in use, IPv4 first: targets of families 6, 4, 6 yield the states 4,
  // 6. The break keeps a family from being added twice.
  for (int Family : {4, 6})
    for (int Of : FFamilies)
      if (Of == Family) {
        FStates.push_back({Family});
        break;
      }
}

void TFamilyWatch::EndCycle(TTimePoint Now, const std::vector<TEchoResult> &Echoes) {
  std::lock_guard Guard(FLock);
  FLastCycleTime = Now;
  // Set even when no state changes, because a running mark also records the last cycle, which has
  // just moved on.
  FMarksChanged = true;
  FLastCycle.clear();
  // Stops at the shorter list, which keeps Echoes[Index] in range in the loop over FLastCycle
  // below.
  for (size_t Index = 0; Index < FTargets.size() && Index < Echoes.size(); ++Index)
    FLastCycle.push_back(
        {FTargets[Index], FFamilies[Index], Echoes[Index].Answered, Echoes[Index].RoundTrip});
  for (TFamilyState &Family : FStates) {
    bool Tried = false, Answered = false;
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
    // Since still holds the start of the outage here, so the period must be built before it is
    // overwritten below. Down at 12:00:00 and answered at 12:05:00.5 gives 300 seconds.
    if (Family.State == fsDown) {
      FHeld.push_back({Family.Family, Family.Since, SecondsBetween(Family.Since, Now)});
      AgentMetrics().NoteFamilyDownPeriodEnded(Family.Family, FHeld.back().Duration);
    }
    Family.State = State;
    Family.Since = Now;
  }
}

void TFamilyWatch::Finish(TTimePoint Now) {
  std::lock_guard Guard(FLock);
  for (TFamilyState &Family : FStates)
    if (Family.State == fsDown) {
      // FMarksChanged need not be set: the held period alone makes Pending true, and storing it
      // removes the mark.
      FHeld.push_back({Family.Family, Family.Since, SecondsBetween(Family.Since, Now)});
      // Stored now: no mark is left for the next start.
      Family.State = fsNone;
      Family.Since = Now;
    }
}

std::vector<TFamilyWatch::TDownPeriod> TFamilyWatch::Recover() {
  std::vector<TDownPeriod> Recovered;
  // Both families are checked whether or not they still have targets, so a mark left under an
  // earlier configuration is picked up too.
  for (int Family : {4, 6}) {
    const std::string Mark = ReadDownMark(FamilyDownMarkKey(Family));
    TTimePoint Started, Last;
    if (Mark.empty())
      continue;
    if (!ParseDownMark(Mark, Started, Last)) {
      ClearDownMark(FamilyDownMarkKey(Family)); // nothing to recover from it
      continue;
    }
    // A valid mark stays in CONFIG until its period is stored, so another crash before that loses
    // nothing. "1767225600 1767225660" gives 60 seconds.
    Recovered.push_back({Family, Started, SecondsBetween(Started, Last)});
  }
  FHeld.insert(FHeld.end(), Recovered.begin(), Recovered.end());
  return Recovered;
}

namespace {
void WriteFamilyPeriod(const TFamilyWatch::TDownPeriod &Period) {
  // Day and time both come from the local start, so a period that crosses midnight is filed whole
  // under the day it began.
  const TDateTime Started = LocalDateTimeFromTimePoint(Period.Started);
  TSQLiteQuery Query(*Database, FamilyDownSQL);
  Database->SetParamByNameAsInt("FAMILY", Period.Family);
  Database->SetParamByNameAsDate("DAY", Started);
  Database->SetParamByNameAsTime("STARTED", Started);
  Database->SetParamByNameAsInt("DURATION", Period.Duration);
  Database->Exec();
  Query.Free();
  // Done in the caller's transaction together with the insert, so a rollback brings the mark back.
  ClearDownMark(TFamilyWatch::FamilyDownMarkKey(Period.Family));
}
} // namespace

TFamilyWatch::TRows TFamilyWatch::Take() {
  std::lock_guard Guard(FLock);
  TRows Rows;
  // From here the periods exist only in Rows; the caller has to keep them until they are stored.
  Rows.Periods.swap(FHeld);
  Rows.MarksDue = FMarksChanged;
  FMarksChanged = false;
  for (const TFamilyState &Family : FStates)
    if (Family.State == fsDown)
      Rows.Running.push_back(Family);
  Rows.Last = FLastCycleTime;
  return Rows;
}

// Matters when Finish ran after the previous Take: Later then has a period but no marks due. If
// this batch still listed that family as running, Write would delete the mark and then set it
// again, and the next start would recover an outage already stored.
void TFamilyWatch::TRows::Absorb(TRows &Later) {
  // A period that ended later takes its mark along: this batch's mark of it is past.
  for (const TDownPeriod &Period : Later.Periods)
    std::erase_if(Running,
                  [&](const TFamilyState &Family) { return Family.Family == Period.Family; });
  Periods.insert(Periods.end(), Later.Periods.begin(), Later.Periods.end());
  Later.Periods.clear();
  // No cycle ended between the two takes, so the marks and last cycle of this batch are still
  // current.
  if (!Later.MarksDue)
    return;
  MarksDue = true;
  Running = std::move(Later.Running);
  Last = Later.Last;
}

void TFamilyWatch::TRows::Write() const {
  // Periods go first because storing one deletes its family's mark; a newer outage of the same
  // family then gets its own mark below.
  for (const TDownPeriod &Period : Periods)
    WriteFamilyPeriod(Period);
  if (!MarksDue)
    return;
  for (const TFamilyState &Family : Running)
    WriteDownMark(FamilyDownMarkKey(Family.Family), Family.Since, Last);
}

void TFamilyWatch::Write() {
  // Ended periods first, each taking its mark along; then the marks of those that run.
  for (const TDownPeriod &Period : FHeld) {
    const TDateTime Started = LocalDateTimeFromTimePoint(Period.Started);
    TSQLiteQuery Query(*Database, FamilyDownSQL);
    Database->SetParamByNameAsInt("FAMILY", Period.Family);
    Database->SetParamByNameAsDate("DAY", Started);
    Database->SetParamByNameAsTime("STARTED", Started);
    Database->SetParamByNameAsInt("DURATION", Period.Duration);
    Database->Exec();
    Query.Free();
    ClearDownMark(FamilyDownMarkKey(Period.Family));
  }
  std::lock_guard Guard(FLock);
  for (const TFamilyState &Family : FStates)
    if (Family.State == fsDown)
      WriteDownMark(FamilyDownMarkKey(Family.Family), Family.Since, FLastCycleTime);
}

// Clearing waits for this call so that after a rollback the next Write still finds the held
// periods.
void TFamilyWatch::Written() {
  FHeld.clear();
  FMarksChanged = false;
}

std::vector<TFamilyWatch::TTargetState> TFamilyWatch::LastCycle() const {
  // The copy is made under the lock, so a caller can walk it while EndCycle rebuilds the original.
  std::lock_guard Guard(FLock);
  return FLastCycle;
}

std::vector<TFamilyWatch::TFamilyState> TFamilyWatch::Families() const {
  std::lock_guard Guard(FLock);
  return FStates;
}
