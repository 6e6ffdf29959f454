#include "Core.Web.Figures.h"

#include "Core.DataBudget.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
#include "General.SQLiteDB.h"

#include <algorithm>

namespace {

// The problems of the status answer's message, "; " between them.
std::string ProblemsOf(TUptimeMonitor *UptimeMonitor, TSpeedTest *SpeedTest) {
  std::string Problems;
  auto Add = [&Problems](const std::string &Text) {
    if (!Text.empty())
      Problems += (Problems.empty() ? "" : "; ") + Text;
  };
  if (UptimeMonitor)
    Add(UptimeMonitor->Problem());
  if (SpeedTest)
    Add(SpeedTest->LastFailure());
  return Problems;
}

void ReadUptime(const TUptimeMonitor &Monitor, TWebStatus &Status) {
  Status.UptimeOn = true;
  Status.State = Monitor.ConnState();
  Status.Since = Monitor.ChangeTime();
  for (const auto &Family : Monitor.Families().Families())
    Status.Families.push_back({Family.Family, Family.State,
                               Family.Since == TFamilyWatch::TTimePoint{}
                                   ? 0
                                   : LocalDateTimeFromTimePoint(Family.Since)});
}

void ReadSpeedTest(const TSettings &Settings, const TSpeedTest &SpeedTest, int TickCount,
                   TWebStatus &Status) {
  Status.SpeedOn = true;
  Status.SpeedState = SpeedTest.TestState();
  // As the status command counts it: the tick starts a test at each multiple.
  const int64_t Interval = int64_t(Settings.SpeedInterval()) * 60;
  if (Interval > 0 && TickCount >= 0)
    Status.NextTestSeconds = Interval - TickCount % Interval;
}

} // namespace

TWebStatus ReadWebStatus(const TCommandParts &Parts, int TickCount) {
  TWebStatus Status;
  {
    // The workers are created and freed under the Settings lock.
    TSettings &Settings = Parts.Settings;
    TLockGuard<TSettings> Guard(Settings);
    TUptimeMonitor *const UptimeMonitor = Parts.UptimeMonitor();
    TSpeedTest *const SpeedTest = Parts.SpeedTest();
    Status.Problem = ProblemsOf(UptimeMonitor, SpeedTest);
    if (UptimeMonitor)
      ReadUptime(*UptimeMonitor, Status);
    if (Settings.SpeedEnabled() && SpeedTest)
      ReadSpeedTest(Settings, *SpeedTest, TickCount, Status);
    // As the data budget command reads it: the Settings lock, then the database's.
    const TMonthUsage Usage = CurrentMonthUsage(Parts.Database);
    Status.UsedBytes = Usage.Used;
    Status.BudgetGB = Settings.DataBudget();
    Status.BudgetNote = DataBudgetRefusal(Usage, Status.BudgetGB);
  }
  if (Parts.RunningVerdictText)
    Status.Verdict = Parts.RunningVerdictText();
  return Status;
}

TWebPeriodFigures ReadWebPeriod(const TCommandParts &Parts, TDateTime DateLo, TDateTime DateHi) {
  TWebPeriodFigures Figures;
  Figures.DateLo = DateLo;
  Figures.DateHi = DateHi;
  TSQLiteDBEx &Database = Parts.Database;
  // One lock for every statement, so that they see one state.
  TLockGuard<TSQLiteDBEx> Guard(Database);
  Figures.Summary = ReadPeriodSummary(Database, DateLo, DateHi);
  Figures.Hours = ReadLatencySeries(Database, DateLo, DateHi, TLatencyScope::lsAll, "");
  Figures.Days = ReadLatencyDays(Database, DateLo, DateHi);
  Figures.Speeds = ReadPeriodSpeeds(Database, DateLo, DateHi);
  Figures.Loaded = ReadResponsivenessList(Database, DateLo, DateHi);
  Figures.Downtimes = ReadPeriodDowntimes(Database, DateLo, DateHi);
  Figures.Verdicts = ReadOutageVerdicts(Database, DateLo, DateHi);
  // The table keeps its rows in the order they were written, not always that of time.
  std::sort(Figures.Speeds.begin(), Figures.Speeds.end(),
            [](const TPeriodSpeed &A, const TPeriodSpeed &B) { return A.Time < B.Time; });
  return Figures;
}

double Availability(const TPeriodSummary &Summary) {
  if (Summary.MeasuredHours <= 0)
    return -1;
  const double Measured = Summary.MeasuredHours * 3600.0;
  const double Down = Summary.Downtime < Measured ? Summary.Downtime : Measured;
  return 1 - Down / Measured;
}
