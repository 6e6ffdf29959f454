/*
 * Measures the connection by pinging all targets in cycles on the monitor's own thread.
 * ProtectedExecute schedules the cycles; RunCycle sends the echoes one after another, boils them
 * down to the best time, stores a good or lost cycle, feeds the alert buffers and moves the
 * connection state. The change from down to up writes the finished down period and runs the
 * downtime alerts. Other threads read results through atomics and FProblemLock, while database
 * work is done under the Database lock. FTargets, the texts given to the recorders and each
 * cycle's echoes share one index order.
 */
#include "Core.Uptime.h"

#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Settings.h"
#include "IPUtil.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

TUptimeMonitor *UptimeMonitor = nullptr;

namespace {

// One row per day and hour: the first cycle inserts it, later ones add to it. Cycles of 20 and
// then 26 ms leave BEST_PING 20, PING_TOTAL 46, DIFF_TOTAL 6 and PING_COUNT 2.
const char *const GoodCycleSQL = "INSERT INTO UPTIME (\r\n"
                                 "DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT\r\n"
                                 ") VALUES (\r\n"
                                 ":DAY, :HOUR, :BEST_PING, :PING_TOTAL, :DIFF_TOTAL, 1)\r\n"
                                 "ON CONFLICT(DAY, HOUR) DO UPDATE SET\r\n"
                                 "BEST_PING = MIN(BEST_PING, excluded.BEST_PING),\r\n"
                                 "PING_TOTAL = PING_TOTAL + excluded.PING_TOTAL,\r\n"
                                 "DIFF_TOTAL = DIFF_TOTAL + excluded.DIFF_TOTAL,\r\n"
                                 "PING_COUNT = PING_COUNT + 1\r\n";

// When an hour begins with a lost cycle, BEST_PING holds NoPingReply, the largest int32, so the
// MIN of the next good cycle replaces it. In an existing row only LOST_COUNT changes.
const char *const LostCycleSQL =
    "INSERT INTO UPTIME (\r\n"
    "DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT, LOST_COUNT\r\n"
    ") VALUES (\r\n"
    ":DAY, :HOUR, :BEST_PING, 0, 0, 0, 1)\r\n"
    "ON CONFLICT(DAY, HOUR) DO UPDATE SET\r\n"
    "LOST_COUNT = LOST_COUNT + 1\r\n";

// A period that collides with a stored row's unique key is dropped without an error, and the
// stored row stays.
const char *const DownPeriodSQL = "INSERT OR IGNORE INTO DOWNTIME (DAY, STARTED, DURATION) "
                                  "VALUES (:DAY, :STARTED, :DURATION)";

class TIcmpPinger : public IUptimePinger {
public:
  // FSendError describes the latest call only, so LastSendError has to be read before the next
  // Ping. The TTL is required by the calls but not used.
  bool Ping(const TUptimeTarget &Target, uint32_t TimeoutMs, uint32_t &RoundTrip) override {
    uint8_t Ttl;
    if (Target.Family == AF_INET)
      return PingIPv4(Target.Address4, TimeoutMs, RoundTrip, Ttl, FSendError);
    return PingIPv6(Target.Address6, TimeoutMs, RoundTrip, Ttl, FSendError);
  }
  int LastSendError() override { return FSendError; }

private:
  int FSendError = 0;
};

// Permission errors can void a whole cycle, while route errors only lead to a warning and the
// cycle still counts as lost.
bool IsPermissionError(int Error) {
  return Error == EPERM || Error == EACCES;
}

bool IsRouteError(int Error) {
  return Error == ENETUNREACH || Error == EHOSTUNREACH || Error == EADDRNOTAVAIL;
}

class TSystemClock : public IUptimeClock {
public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  int64_t SteadyMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) override {
    return Shutdown.WaitFor(std::chrono::milliseconds(TimeoutMs)) == TWaitResult::wrSignaled;
  }
};

// Whole seconds from Start to End, fraction dropped.
int SecondsBetween(std::chrono::system_clock::time_point Start,
                   std::chrono::system_clock::time_point End) {
  using namespace std::chrono;
  // The order of the two times does not matter, so a wall clock set back during an outage still
  // gives a positive number. 1999 ms gives 1.
  return static_cast<int>(
      duration_cast<milliseconds>(End > Start ? End - Start : Start - End).count() / 1000);
}

} // namespace

TUptimeTarget TUptimeTarget::Parse(const std::string &Text) {
  TUptimeTarget Target;
  Target.Text = Text;
  // inet_pton accepts numeric addresses only, so a host name ends in the exception below. Only the
  // address field that matches Family is filled.
  if (inet_pton(AF_INET, Text.c_str(), &Target.Address4) == 1) {
    Target.Family = AF_INET;
    return Target;
  }
  if (inet_pton(AF_INET6, Text.c_str(), &Target.Address6) == 1) {
    Target.Family = AF_INET6;
    return Target;
  }
  throw std::invalid_argument("Uptime target \"" + Text +
                              "\" is neither an IPv4 nor an IPv6 address");
}

TUptimeMonitor::TUptimeMonitor(const std::vector<std::string> &Targets,
                               std::unique_ptr<IUptimePinger> Pinger,
                               std::unique_ptr<IUptimeClock> Clock)
    : TWaitableThread(false), FPinger(std::move(Pinger)), FClock(std::move(Clock)) {
  // One pass per family puts IPv4 before IPv6 and keeps the given order within each. Every text is
  // parsed in both passes, so an invalid one throws in the first.
  for (int Family : {AF_INET, AF_INET6})
    for (const auto &Text : Targets) {
      TUptimeTarget Target = TUptimeTarget::Parse(Text);
      if (Target.Family == Family)
        FTargets.push_back(Target);
    }
  // With no target every cycle would count as lost: a configuration error, not an outage.
  if (FTargets.empty())
    throw std::invalid_argument("No uptime targets are configured");
  if (!FPinger)
    FPinger = std::make_unique<TIcmpPinger>();
  if (!FClock)
    FClock = std::make_unique<TSystemClock>();
  std::vector<std::string> Texts;
  std::vector<int> Families;
  for (const auto &Target : FTargets) {
    Texts.push_back(Target.Text);
    Families.push_back(Target.Family);
  }
  FLatency = std::make_unique<TLatencyRecorder>(Texts, Families);
  FFamilies = std::make_unique<TFamilyWatch>(Texts, Families);
  // Comes last because the worker uses the pinger, the clock and both recorders from its first
  // cycle.
  Start();
}

TUptimeMonitor::TUptimeMonitor() : TUptimeMonitor(AgentConfig.UptimeTargets) {}

TUptimeMonitor::~TUptimeMonitor() {
  // The worker has to be finished first, since the lines below use the same recorders without any
  // lock against it.
  StopAndWait();
  // A family still down at stop keeps its down period so far.
  FFamilies->Finish(FClock->Now());
  try {
    StoreShape();
  } catch (const std::exception &) {
    // Stopping goes on; what could not be written is the last cycle's shape only.
  }
}

TDateTime TUptimeMonitor::ChangeTime() const {
  auto Time = FChangeTime.load();
  // The zero time point means the state has not changed since construction, and 0 is returned for
  // it.
  return Time == std::chrono::system_clock::time_point{} ? 0 : LocalDateTimeFromTimePoint(Time);
}

int64_t TUptimeMonitor::ReadPeriodMs() {
  TLockGuard<TSettings> Guard(*Settings);
  // Read anew for each cycle, so a changed interval applies from the next one. The setting is in
  // seconds.
  return static_cast<int64_t>(Settings->PingInterval()) * 1000;
}

// Cycles start on a grid of the ping interval: the wait runs to the next point of
// the grid, so the time spent recording does not push later cycles back. A cycle
// that overruns the interval is followed at once and the grid restarts there.
void TUptimeMonitor::ProtectedExecute() {
  FLastTime = NoPingReply;
  int64_t CycleStart = FClock->SteadyMs();
  while (!Terminated()) {
    int64_t Period = ReadPeriodMs();
    // Nothing was measured: the cycle is not counted, and the grid restarts after the retry wait.
    if (RunCycle() < 0) {
      if (FClock->WaitForShutdown(FShutdown, CannotPingRetryMs))
        return;
      CycleStart = FClock->SteadyMs();
      continue;
    }
    FCycles.fetch_add(1);
    // With a start at 0 and a period of 10000, a cycle of 3000 ms waits 7000 and the next starts
    // at 10000. One of 12000 ms leaves -2000, so the next starts at once and 12000 becomes the new
    // grid point.
    int64_t NextStart = CycleStart + Period;
    int64_t Remaining = NextStart - FClock->SteadyMs();
    if (Remaining <= 0) {
      CycleStart = FClock->SteadyMs();
      continue;
    }
    if (Terminated() || FClock->WaitForShutdown(FShutdown, Remaining))
      return;
    CycleStart = NextStart;
  }
}

std::string TUptimeMonitor::Problem() const {
  std::lock_guard Lock(FProblemLock);
  return FProblem;
}

void TUptimeMonitor::SetProblem(const std::string &Text) {
  std::string Old;
  {
    std::lock_guard Lock(FProblemLock);
    Old = FProblem;
    FProblem = Text;
  }
  // RunCycle calls this every cycle, mostly with the same text, so only a change is logged. The
  // logger is called after FProblemLock is released, so readers of Problem() do not wait for it.
  if (Text == Old || !Logger)
    return;
  if (!Text.empty())
    Logger->LogError(Text);
  else
    Logger->LogInfo("Pings can be sent again: the uptime monitor measures");
}

// One line when a family loses its route and one when it has it back, not one a cycle.
void TUptimeMonitor::NoteUnroutedFamilies(const bool (&Sent)[2], const int (&Errors)[2]) {
  for (int Index = 0; Index < 2; ++Index) {
    const char *Family = Index == 0 ? "IPv4" : "IPv6";
    // A family without targets has no error and stays silent. If a route error gives way to
    // another send error, the mark is cleared without a message, because no echo has gone out yet.
    bool Unrouted = !Sent[Index] && IsRouteError(Errors[Index]);
    if (Unrouted == FUnrouted[Index])
      continue;
    FUnrouted[Index] = Unrouted;
    if (!Logger)
      continue;
    if (Unrouted)
      Logger->LogWarning("No route to any %s ping target: %s", Family,
                         std::strerror(Errors[Index]));
    else if (Sent[Index])
      Logger->LogInfo("%s ping targets have a route again", Family);
  }
}

int TUptimeMonitor::RunCycle() {
  int Successes = 0;
  int32_t BestTime = NoPingReply;
  bool Sent[2] = {false, false}; // an echo of the family went out
  int Errors[2] = {0, 0};        // the family's last send error
  bool Attempted = false;
  std::vector<TEchoResult> Echoes(FTargets.size());
  for (const auto &Target : FTargets) {
    if (Terminated())
      break;
    Attempted = true;
    const int Index = Target.Family == AF_INET ? 0 : 1;
    // The position in FTargets picks the matching echo. Targets not reached because of termination
    // keep their default entry.
    TEchoResult &Echo = Echoes[static_cast<size_t>(&Target - FTargets.data())];
    Echo.Tried = true;
    uint32_t RoundTrip = 0;
    if (!FPinger->Ping(Target, EchoTimeoutMs, RoundTrip)) {
      // 0 means the echo went out and no reply came, which is a real loss; any other value means
      // it was not sent.
      int Error = FPinger->LastSendError();
      if (Error == 0)
        Sent[Index] = Echo.Sent = true;
      else
        Errors[Index] = Error;
      continue;
    }
    Sent[Index] = true;
    Echo = {true, true, true, RoundTrip};
    ++Successes;
    // Compared in 64 bits because RoundTrip is unsigned; a value that passes is below NoPingReply
    // and fits int32. Replies of 24, 18 and 31 give 18.
    if (static_cast<int64_t>(RoundTrip) < BestTime)
      BestTime = static_cast<int32_t>(RoundTrip);
  }
  // Not allowed to send a single echo: a measurement that never happened is no loss.
  if (Attempted && !Sent[0] && !Sent[1] &&
      (IsPermissionError(Errors[0]) || IsPermissionError(Errors[1]))) {
    int Error = IsPermissionError(Errors[0]) ? Errors[0] : Errors[1];
    SetProblem(Format("Cannot send pings: %s. Set net.ipv4.ping_group_range to include the "
                      "agent's group, or grant it CAP_NET_RAW; nothing is measured until then, "
                      "next try in a minute",
                      std::strerror(Error)));
    return -1;
  }
  SetProblem(std::string());
  NoteUnroutedFamilies(Sent, Errors);

  if (Successes > 0 && BestTime != NoPingReply) {
    RecordGoodCycle(BestTime);
    AlertBuffers->AddSuccessfulPing(BestTime);
  } else {
    RecordLostCycle();
    AlertBuffers->AddFailedPing();
  }

  // One reply from any target is enough for up. EndDownPeriod must run before FChangeTime is
  // overwritten, because it reads the start of the outage from there. Coming up from csNone writes
  // no down period.
  if (Successes > 0 && FConnState.load() != csUp) {
    if (FConnState.load() == csDown)
      EndDownPeriod();
    FConnState.store(csUp);
    FChangeTime.store(FClock->Now());
  } else if (Successes == 0 && FConnState.load() != csDown) {
    FConnState.store(csDown);
    FChangeTime.store(FClock->Now());
  }
  FPingTime.store(BestTime);
  RecordShape(Echoes);
  return Successes;
}

void TUptimeMonitor::RecordShape(const std::vector<TEchoResult> &Echoes) {
  // Both recorders get the same moment, so a cycle on the edge of an hour is not split between two
  // times.
  const auto Now = FClock->Now();
  FLatency->Record(LocalDateTimeFromTimePoint(Now), Echoes);
  FFamilies->EndCycle(Now, Echoes);
  StoreShape();
}

void TUptimeMonitor::StoreShape() {
  {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    RunInTransaction(*Database, [this] {
      FLatency->Write();
      FFamilies->Write();
    });
  }
  // Reached only when the transaction did not throw, so a failed write is not reported to the
  // recorders as written.
  FLatency->Written();
  FFamilies->Written();
}

void TUptimeMonitor::RecordGoodCycle(int32_t BestTime) {
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  // A lost cycle leaves FLastTime alone, so the jitter is taken against the last good one: 26
  // after 20 gives 6. The first good cycle has nothing to compare with and gives 0.
  int32_t Jitter = FLastTime == NoPingReply ? 0 : std::abs(BestTime - FLastTime);
  FLastTime = BestTime;
  TDateTime Time = LocalDateTimeFromTimePoint(FClock->Now());
  TSQLiteQuery Query(*Database, GoodCycleSQL);
  // Parameters are set on Database, not on Query, so the lock has to cover everything from
  // preparing the statement to Query.Free.
  Database->SetParamByNameAsDate("DAY", Time);
  Database->SetParamByNameAsInt("HOUR", DecodeDateTime(Time).Hour);
  Database->SetParamByNameAsInt("BEST_PING", BestTime);
  Database->SetParamByNameAsInt("PING_TOTAL", BestTime);
  Database->SetParamByNameAsInt("DIFF_TOTAL", Jitter);
  Database->Exec();
  Query.Free();
}

void TUptimeMonitor::RecordLostCycle() {
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  TDateTime Time = LocalDateTimeFromTimePoint(FClock->Now());
  TSQLiteQuery Query(*Database, LostCycleSQL);
  Database->SetParamByNameAsDate("DAY", Time);
  Database->SetParamByNameAsInt("HOUR", DecodeDateTime(Time).Hour);
  Database->SetParamByNameAsInt("BEST_PING", NoPingReply);
  Database->Exec();
  Query.Free();
}

void TUptimeMonitor::EndDownPeriod() {
  auto Started = FChangeTime.load();
  TDateTime StartedLocal = LocalDateTimeFromTimePoint(Started);
  {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    TSQLiteQuery Query(*Database, DownPeriodSQL);
    // The period belongs to the day it began: 23:50 to 00:10 is stored under the first day with a
    // duration of 1200.
    Database->SetParamByNameAsDate("DAY", StartedLocal);
    Database->SetParamByNameAsTime("STARTED", StartedLocal);
    Database->SetParamByNameAsInt("DURATION", SecondsBetween(Started, FClock->Now()));
    Database->Exec();
    Query.Free();
  }
  ExecuteDowntimeAlerts(Started);
}

// The database lock is released before the alert list is locked.
void TUptimeMonitor::ExecuteDowntimeAlerts(std::chrono::system_clock::time_point Started) {
  TLockGuard Lock(*AlertList);
  for (const auto &Alert : *AlertList) {
    if (Alert->AlertType() != atDowntime)
      continue;
    auto Now = FClock->Now();
    // The outage must be longer than the alert's limit: with a limit of 60, 60 s does not trigger
    // it and 61 s does.
    if (SecondsBetween(Started, Now) <= Alert->Downtime().Downtime())
      continue;
    // The two items mark the start and end of the outage. They live on the stack, so the pointers
    // are valid only during this pass of the loop.
    TPingBufferItem First(NoPingReply, Started), Last(NoPingReply, Now);
    AlertBuffers->ExecuteAlert(*Alert, {&First, &Last}, true);
  }
}
