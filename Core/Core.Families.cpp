#include "Core.Families.h"

#include "Core.DB.h"
#include "Core.Metrics.h"

#include <netinet/in.h>

namespace {

const char *const FamilyDownSQL =
    "INSERT OR IGNORE INTO FAMILY_DOWNTIME (FAMILY, DAY, STARTED, DURATION) "
    "VALUES (:FAMILY, :DAY, :STARTED, :DURATION)";

// Whole seconds from Start to End, fraction dropped.
int SecondsBetween(TFamilyWatch::TTimePoint Start, TFamilyWatch::TTimePoint End) {
  using namespace std::chrono;
  return static_cast<int>(
      duration_cast<milliseconds>(End > Start ? End - Start : Start - End).count() / 1000);
}

} // namespace

TFamilyWatch::TFamilyWatch(std::vector<std::string> Targets, std::vector<int> Families)
    : FTargets(std::move(Targets)) {
  for (int Family : Families)
    FFamilies.push_back(Family == AF_INET6 ? 6 : 4);
  for (int Family : {4, 6})
    for (int Of : FFamilies)
      if (Of == Family) {
        FStates.push_back({Family});
        break;
      }
}

void TFamilyWatch::EndCycle(TTimePoint Now, const std::vector<TEchoResult> &Echoes) {
  std::lock_guard Guard(FLock);
  FLastCycle.clear();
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
  for (const TFamilyState &Family : FStates)
    if (Family.State == fsDown)
      FHeld.push_back({Family.Family, Family.Since, SecondsBetween(Family.Since, Now)});
}

void TFamilyWatch::Write() {
  for (const TDownPeriod &Period : FHeld) {
    const TDateTime Started = LocalDateTimeFromTimePoint(Period.Started);
    TSQLiteQuery Query(*Database, FamilyDownSQL);
    Database->SetParamByNameAsInt("FAMILY", Period.Family);
    Database->SetParamByNameAsDate("DAY", Started);
    Database->SetParamByNameAsTime("STARTED", Started);
    Database->SetParamByNameAsInt("DURATION", Period.Duration);
    Database->Exec();
    Query.Free();
  }
}

void TFamilyWatch::Written() {
  FHeld.clear();
}

std::vector<TFamilyWatch::TTargetState> TFamilyWatch::LastCycle() const {
  std::lock_guard Guard(FLock);
  return FLastCycle;
}

std::vector<TFamilyWatch::TFamilyState> TFamilyWatch::Families() const {
  std::lock_guard Guard(FLock);
  return FStates;
}
