#include "Core.Commands.Status.h"

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
#include "General.SQLiteDB.h"

#include <cstdint>
#include <vector>

void HandleGetStatus(const TCommandParts &Parts, const std::atomic<int> &TickCount,
                     TCommandWriter &Writer) {
  TSettings &Settings = Parts.Settings;
  TLockGuard<TSettings> Guard(Settings);
  TUptimeMonitor *const UptimeMonitor = Parts.UptimeMonitor();
  TSpeedTest *const SpeedTest = Parts.SpeedTest();
  // What keeps the agent from measuring, in the answer's status message: a monitor
  // that cannot send pings, the reason of the last failed speed test.
  std::string Problems;
  auto AddProblem = [&Problems](const std::string &Text) {
    if (!Text.empty())
      Problems += (Problems.empty() ? "" : "; ") + Text;
  };
  if (UptimeMonitor)
    AddProblem(UptimeMonitor->Problem());
  if (SpeedTest)
    AddProblem(SpeedTest->LastFailure());
  Writer.SetMessage(Problems);
  TXMLPushGuard Push(Writer);
  Writer.AddNode("speed");
  if (!Settings.SpeedEnabled())
    return;
  // Settings creates the speed test whenever it enables it, under this lock.
  if (!SpeedTest)
    throw EHttpException("Speed test is enabled but not running");
  Writer.WriteInteger("state", SpeedTest->TestState());
  // The tick starts a test when its count is a multiple of the interval in seconds.
  const int64_t Interval = int64_t(Settings.SpeedInterval()) * 60;
  if (Interval <= 0)
    throw EHttpException("Speed test interval is not set");
  Writer.WriteInt64("next", Interval - TickCount.load() % Interval);
}

void HandleRunTest(const TCommandParts &Parts, TCommandReader &, TCommandWriter &) {
  // The speed test is created and freed under the Settings lock.
  TLockGuard<TSettings> Guard(Parts.Settings);
  if (TSpeedTest *SpeedTest = Parts.SpeedTest())
    SpeedTest->Run();
}

void HandleReset(const TCommandParts &Parts, TCommandReader &, TCommandWriter &) {
  TSQLiteDBEx &Database = Parts.Database;
  TLockGuard<TSQLiteDBEx> Guard(Database);
  for (const char *Table : {"SPEED", "UPTIME", "DOWNTIME", "LATENCY", "FAMILY_DOWNTIME",
                            "RESPONSIVENESS", "SPEED_BYTES", "OUTAGE_VERDICT", "HOUR_VERDICT",
                            "LAYER_LATENCY", "DNS_PROBE"})
    Database.ExecSQL(std::string("DELETE FROM ") + Table);
  Database.Vacuum();
}

namespace {

void WriteTargets(TCommandWriter &Writer, const std::vector<TFamilyWatch::TTargetState> &Targets) {
  Writer.AddNode("targets");
  for (const auto &Target : Targets) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteString("target", Target.Target);
    Writer.WriteInteger("family", Target.Family);
    Writer.WriteBoolean("answered", Target.Answered);
    Writer.WriteInt64("ping", Target.Answered ? Target.RoundTrip : 0);
  }
}

void WriteFamilies(TCommandWriter &Writer,
                   const std::vector<TFamilyWatch::TFamilyState> &Families) {
  Writer.AddNode("families");
  for (const auto &Family : Families) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteInteger("family", Family.Family);
    Writer.WriteInteger("state", Family.State);
    Writer.WriteDateTime("since", Family.Since == TFamilyWatch::TTimePoint{}
                                      ? 0
                                      : LocalDateTimeFromTimePoint(Family.Since));
  }
}

} // namespace

void HandleGetTargets(const TCommandParts &Parts, TCommandReader &, TCommandWriter &Writer) {
  std::vector<TFamilyWatch::TTargetState> Targets;
  std::vector<TFamilyWatch::TFamilyState> Families;
  {
    // The monitor is created and freed under the Settings lock.
    TLockGuard<TSettings> Guard(Parts.Settings);
    if (TUptimeMonitor *UptimeMonitor = Parts.UptimeMonitor()) {
      Targets = UptimeMonitor->Families().LastCycle();
      Families = UptimeMonitor->Families().Families();
    }
  }
  TXMLPushGuard Push(Writer);
  WriteTargets(Writer, Targets);
  Writer.GoToRoot();
  WriteFamilies(Writer, Families);
}
