/*
 * Runs ping cycles on a worker thread and turns their outcomes into hourly counts, down periods,
 * latency records and alerts. A cycle pings the targets in turn, probes the layers of the path,
 * moves the connection state and queues rows in a batch. The batch is then handed whole to a
 * database writer and a fresh one takes its place, so the cycles no longer touch it. While no
 * target answers, each measured cycle renews a down mark, from which the next start recovers an
 * outage that a crash cut off.
 */
#include "Core.Uptime.h"

#include "Core.DB.h"
#include "Core.DnsRecord.h"
#include "Core.Faults.h"
#include "Core.LayerLatency.h"
#include "Core.Logger.h"
#include "Core.PathProbe.h"
#include "IPUtil.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// The first good cycle of an hour inserts the row, later ones add to it. Pings of 20 and then 30
// with a jitter of 10 leave BEST_PING 20, PING_TOTAL 50, DIFF_TOTAL 10 and PING_COUNT 2. MIN also
// replaces the NoPingReply that a lost cycle may have inserted first.
const char *const GoodCycleSQL = "INSERT INTO UPTIME (\r\n"
                                 "DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT\r\n"
                                 ") VALUES (\r\n"
                                 ":DAY, :HOUR, :BEST_PING, :PING_TOTAL, :DIFF_TOTAL, 1)\r\n"
                                 "ON CONFLICT(DAY, HOUR) DO UPDATE SET\r\n"
                                 "BEST_PING = MIN(BEST_PING, excluded.BEST_PING),\r\n"
                                 "PING_TOTAL = PING_TOTAL + excluded.PING_TOTAL,\r\n"
                                 "DIFF_TOTAL = DIFF_TOTAL + excluded.DIFF_TOTAL,\r\n"
                                 "PING_COUNT = PING_COUNT + 1\r\n";

// A lost cycle leaves the ping columns of an existing row alone and adds nothing to PING_COUNT, so
// losses do not distort the average. BEST_PING is set only when the row is new.
const char *const LostCycleSQL =
    "INSERT INTO UPTIME (\r\n"
    "DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT, LOST_COUNT\r\n"
    ") VALUES (\r\n"
    ":DAY, :HOUR, :BEST_PING, 0, 0, 0, 1)\r\n"
    "ON CONFLICT(DAY, HOUR) DO UPDATE SET\r\n"
    "LOST_COUNT = LOST_COUNT + 1\r\n";

std::string CannotPingText(int Error) {
  if (IsResourceError(Error))
    return Format("Cannot open a ping socket: %s. The agent is out of file descriptors or "
                  "memory; nothing is measured until then, next try in a minute",
                  std::strerror(Error));
  return Format("Cannot send pings: %s. Set net.ipv4.ping_group_range to include the "
                "agent's group, or grant it CAP_NET_RAW; nothing is measured until then, "
                "next try in a minute",
                std::strerror(Error));
}

// A missing local address counts too: without one the family cannot send, just as without a route.
bool IsRouteError(int Error) {
  return Error == ENETUNREACH || Error == EHOSTUNREACH || Error == EADDRNOTAVAIL;
}

// To the agent's journal when there is one (tests run the monitor without).
void Journal(uint8_t Type, const std::string &Text) {
  if (Logger)
    Logger->Add(Text, Type);
}

} // namespace

// One or more cycles' rows on their way to the database, in the order of the cycles.
class TUptimeMonitor::TBatch : public TWriteBatch {
public:
  explicit TBatch(const TUptimeMonitor &Monitor)
      : Latency(Monitor.FTexts, Monitor.FTargetFamilies), FDb(Monitor.FDb),
        FPending(Monitor.FPendingCount) {}

  std::deque<TPendingRow> Rows;
  TLatencyRecorder Latency;
  TFamilyWatch::TRows Families;
  TLayerLatencyRecorder Layers;
  TDnsRecorder Dns;

  // The pending count follows Rows alone, but a batch without rows may still hold records of the
  // other kinds and then has to be written.
  bool Empty() const {
    return Rows.empty() && !Latency.Pending() && Families.Periods.empty() && !Families.MarksDue &&
           !Layers.Pending() && !Dns.Pending();
  }
  // Leaves Rows filled. They are removed by Stored, so a write that failed can be repeated with
  // the same rows.
  void Write() override {
    for (const TPendingRow &Row : Rows)
      WriteRow(Row);
    Latency.Write(FDb);
    Families.Write(FDb);
    Layers.Write(FDb);
    Dns.Write(FDb);
  }
  // Appends a later batch and keeps the order of the cycles. A batch of another type is refused
  // with false and left untouched. The pending count does not change, because HandRows has already
  // counted the rows of both; emptying the other list keeps them from being subtracted twice.
  bool Absorb(TWriteBatch &Later) override {
    auto *Cycles = dynamic_cast<TBatch *>(&Later);
    if (!Cycles)
      return false;
    Rows.insert(Rows.end(), Cycles->Rows.begin(), Cycles->Rows.end());
    Cycles->Rows.clear();
    Latency.Absorb(Cycles->Latency);
    Families.Absorb(Cycles->Families);
    Layers.Absorb(Cycles->Layers);
    Dns.Absorb(Cycles->Dns);
    Bound();
    return true;
  }
  void Stored() override {
    // Takes back what HandRows added, less the rows Bound has already subtracted. The size must be
    // read before the rows are cleared.
    FPending->fetch_sub(Rows.size());
    Rows.clear();
  }
  std::string Contents() const override {
    int Cycles = 0, Periods = 0;
    for (const TPendingRow &Row : Rows) {
      // Down marks count as neither, as they only accompany lost cycles: three lost cycles with
      // their marks and one down period read "3 ping cycles and 1 down periods".
      Cycles += Row.Kind == TPendingRow::rkGood || Row.Kind == TPendingRow::rkLost;
      Periods += Row.Kind == TPendingRow::rkDownPeriod;
    }
    std::string Text = Format("%d ping cycles", Cycles);
    if (Periods > 0)
      Text += Format(" and %d down periods", Periods);
    return Text;
  }

private:
  // Past MaxPendingRows the oldest cycle counts go; down periods are kept.
  void Bound() {
    while (Rows.size() > MaxPendingRows) {
      auto Oldest = std::find_if(Rows.begin(), Rows.end(), [](const TPendingRow &R) {
        // Down marks may go as well. Each later mark carries the whole length of the outage so
        // far, so an old one adds nothing.
        return R.Kind != TPendingRow::rkDownPeriod;
      });
      // With nothing but down periods left the list may stay above the limit.
      if (Oldest == Rows.end())
        return;
      Rows.erase(Oldest);
      FPending->fetch_sub(1);
      // Reported with the first row dropped by this batch, not with each one.
      if (FDropped++ == 0)
        Journal(ltError, "The database could not be written for too long: the oldest ping "
                         "cycles kept in memory are being dropped");
    }
  }
  void WriteRow(const TPendingRow &Row);

  TDatabase &FDb;
  // Shared with the monitor, so that a batch waiting in an outside writer can still lower the
  // count after the monitor is gone. The database is a plain reference and must outlive the batch.
  std::shared_ptr<std::atomic<size_t>> FPending;
  int FDropped = 0;
};

// The caller holds the lock of the database.
void TUptimeMonitor::TBatch::WriteRow(const TPendingRow &Row) {
  // The row's own time decides the day and hour, so a delayed write still counts in the hour of
  // its cycle. Both are local: an hour repeated when the clocks go back adds to the same row.
  const TDateTime Time = LocalDateTimeFromTimePoint(Row.Time);
  switch (Row.Kind) {
  case TPendingRow::rkGood: {
    TSQLiteQuery Query(FDb, GoodCycleSQL);
    FDb.SetParamByNameAsDate("DAY", Time);
    FDb.SetParamByNameAsInt("HOUR", DecodeDateTime(Time).Hour);
    FDb.SetParamByNameAsInt("BEST_PING", Row.Best);
    // A cycle adds its best time only, so PING_TOTAL / PING_COUNT is the mean of the cycles' best
    // times.
    FDb.SetParamByNameAsInt("PING_TOTAL", Row.Best);
    FDb.SetParamByNameAsInt("DIFF_TOTAL", Row.Jitter);
    FDb.Exec();
    Query.Free();
    return;
  }
  case TPendingRow::rkLost: {
    TSQLiteQuery Query(FDb, LostCycleSQL);
    FDb.SetParamByNameAsDate("DAY", Time);
    FDb.SetParamByNameAsInt("HOUR", DecodeDateTime(Time).Hour);
    FDb.SetParamByNameAsInt("BEST_PING", NoPingReply);
    FDb.Exec();
    Query.Free();
    return;
  }
  case TPendingRow::rkDownMark:
    WriteDownMark(FDb, DownMarkKey, Row.Time, Row.Last, Row.Duration);
    return;
  case TPendingRow::rkDownPeriod:
    InsertDownPeriod(FDb, 0, Row.Time, Row.Duration);
    // The finished period replaces the mark. If the mark stayed, RecoverDownPeriod would queue the
    // same outage again at the next start.
    ClearDownMark(FDb, DownMarkKey);
    return;
  }
}

TUptimeMonitor::TUptimeMonitor(TDatabase &Db, TUptimeOptions Options,
                               std::unique_ptr<IUptimePinger> Pinger,
                               std::unique_ptr<IUptimeClock> Clock)
    : TWaitableThread(false), FDb(Db), FOptions(std::move(Options)), FPinger(std::move(Pinger)),
      FClock(std::move(Clock)) {
  // Sorts the targets by family, IPv4 first, and keeps the configured order within each: A6, B4,
  // C6, D4 become B4, D4, A6, C6.
  for (int Family : {AF_INET, AF_INET6})
    for (const auto &Text : FOptions.Targets) {
      TUptimeTarget Target = TUptimeTarget::Parse(Text);
      if (Target.Family == Family)
        FTargets.push_back(Target);
    }
  // With no target every cycle would count as lost: a configuration error, not an outage.
  if (FTargets.empty())
    throw std::invalid_argument("No uptime targets are configured");
  if (!FPinger)
    FPinger = IcmpUptimePinger();
  if (!FClock)
    FClock = SystemUptimeClock();
  // Both lists run parallel to FTargets; the echo results of a cycle use the same index. They must
  // be filled before the family watch and the first batch are built from them.
  for (const auto &Target : FTargets) {
    FTexts.push_back(Target.Text);
    FTargetFamilies.push_back(Target.Family);
  }
  FFamilies = std::make_unique<TFamilyWatch>(FTexts, FTargetFamilies);
  FPath = std::make_unique<TPathFinder>(FOptions.Path, FTargets,
                                        FOptions.PathSystem ? FOptions.PathSystem() : nullptr);
  FPendingCount = std::make_shared<std::atomic<size_t>>(0);
  FBatch = std::make_unique<TBatch>(*this);
  // A writer from the options is borrowed; the monitor owns and destroys only one it made itself.
  if (FOptions.Writer)
    FWriter = FOptions.Writer;
  else {
    FOwnWriter = std::make_unique<TDatabaseWriter>(FDb);
    FWriter = FOwnWriter.get();
  }
  // Comes last, because the worker uses the members set up above as soon as it runs.
  Start();
}

TUptimeMonitor::~TUptimeMonitor() {
  // The worker hands over its last rows while it stops, so the writer has to exist until this
  // returns.
  StopAndWait();
  // A writer of its own stores the last rows as it stops; the agent's stops after
  // the measuring workers.
  FOwnWriter.reset();
}

TDateTime TUptimeMonitor::ChangeTime() const {
  auto Time = FChangeTime.load();
  // A default time point stands for "no change yet" and is reported as 0.
  return Time == std::chrono::system_clock::time_point{} ? 0 : LocalDateTimeFromTimePoint(Time);
}

int64_t TUptimeMonitor::ReadPeriodMs() {
  // Asked again for each cycle, so a changed interval applies from the next one on.
  const int Seconds = FOptions.PingInterval ? FOptions.PingInterval() : DefaultPingInterval;
  return static_cast<int64_t>(Seconds) * 1000;
}

std::chrono::milliseconds TUptimeMonitor::WorkLimit() const {
  using namespace std::chrono;
  // The targets' echoes and, with the path probed, one to each of four layers and a
  // search of the path per family; the DNS probe's round runs beside the echoes: at
  // worst it outlasts them all.
  const bool Path = FPath->Enabled();
  // Three targets with the path probed allow 7 echo timeouts plus 2 searches; without the path, 3
  // echo timeouts and no search.
  const auto Echoes = static_cast<int64_t>(FTargets.size() + (Path ? 4 : 0));
  return milliseconds(int64_t{EchoTimeoutMs} * Echoes +
                      (Path ? 2 * TPathFinder::TraceTimeoutMs : 0)) +
         (FOptions.Dns ? FOptions.Dns->LongestRound() : milliseconds(0)) +
         2 * Faults::BusyTimeout() + Faults::Scaled(seconds(30));
}

// Cycles start on a grid of the ping interval: the wait runs to the next point of
// the grid, so the time spent recording does not push later cycles back. A cycle
// that overruns the interval is followed at once and the grid restarts there.
void TUptimeMonitor::ProtectedExecute() {
  // Without an earlier ping the first good cycle gets a jitter of 0.
  FLastTime = NoPingReply;
  // Must precede the first cycle: a lost one writes its mark under the same key as the mark an
  // earlier run left behind.
  RecoverDownPeriod();
  int64_t CycleStart = FClock->SteadyMs();
  while (!Terminated()) {
    int64_t Period = ReadPeriodMs();
    // The work limit covers the cycle alone; the wait for the next one lies outside it and may be
    // longer.
    BeginWork(WorkLimit());
    const int Result = RunCycle();
    EndWork();
    // Retried after a pause of its own instead of the ping interval, and not counted as a cycle.
    // The grid starts anew after the pause.
    if (Result == CannotPing) {
      if (FClock->WaitForShutdown(FShutdown, CannotPingRetryMs))
        break;
      CycleStart = FClock->SteadyMs();
      continue;
    }
    if (Result != NotRun)
      FCycles.fetch_add(1);
    // With a start at 0 and a period of 10000, a cycle of 3000 ms waits 7000 and the next starts
    // at 10000. One of 12000 ms leaves -2000: the next starts at once and the grid continues from
    // there.
    int64_t NextStart = CycleStart + Period;
    int64_t Remaining = NextStart - FClock->SteadyMs();
    if (Remaining <= 0) {
      CycleStart = FClock->SteadyMs();
      continue;
    }
    if (Terminated() || FClock->WaitForShutdown(FShutdown, Remaining))
      break;
    CycleStart = NextStart;
  }
  FinishAtStop();
}

std::string TUptimeMonitor::Problem() const {
  std::lock_guard Lock(FProblemLock);
  return FProblem;
}

// Logs changes only, as RunCycle sets the same text again cycle after cycle; an empty text means
// that pings work. The journal is written after the lock is released, so readers of Problem do not
// wait for it.
void TUptimeMonitor::SetProblem(const std::string &Text) {
  std::string Old;
  {
    std::lock_guard Lock(FProblemLock);
    Old = FProblem;
    FProblem = Text;
  }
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
    // One echo sent is enough for the family to count as routed, whatever its other targets
    // reported.
    bool Unrouted = !Sent[Index] && IsRouteError(Errors[Index]);
    if (Unrouted == FUnrouted[Index])
      continue;
    // Kept up to date even without a logger.
    FUnrouted[Index] = Unrouted;
    if (!Logger)
      continue;
    // A family can also leave the unrouted state because its error changed or it was not tried.
    // Nothing is logged then, since no echo has shown that a route exists.
    if (Unrouted)
      Logger->LogWarning("No route to any %s ping target: %s", Family,
                         std::strerror(Errors[Index]));
    else if (Sent[Index])
      Logger->LogInfo("%s ping targets have a route again", Family);
  }
}

// Returns the number of targets that answered, NotRun when the stop came before the first echo, or
// CannotPing when no echo could be sent. In the last two cases no row is queued and the connection
// state stays as it was.
int TUptimeMonitor::RunCycle() {
  // A worker that hangs, for the watchdog's test; it still ends when stopped.
  if (Faults::Active("uptime-hang")) {
    FShutdown.WaitFor();
    return NotRun;
  }
  // When due, before the cycle's time starts.
  FPath->Update(FClock->Now(), FClock->SteadyMs());
  // Each moment is taken from two clocks: wall time for what is stored and shown, steady time for
  // lengths, so that setting the clock during an outage does not change its duration.
  TCycleTimes Cycle{FClock->Now(), {}, FClock->SteadyMs(), 0};
  int Successes = 0;
  int32_t BestTime = NoPingReply;
  bool Sent[2] = {false, false}; // an echo of the family went out
  int Errors[2] = {0, 0};        // the family's last send error
  bool Attempted = false;
  std::vector<TEchoResult> Echoes(FTargets.size());
  if (FOptions.Dns && !Terminated())
    FOptions.Dns->Start();
  for (const auto &Target : FTargets) {
    if (Terminated())
      break;
    Attempted = true;
    const int Index = Target.Family == AF_INET ? 0 : 1;
    // The offset within FTargets is the target's index, which works only because the loop runs by
    // reference.
    TEchoResult &Echo = Echoes[static_cast<size_t>(&Target - FTargets.data())];
    // Targets not reached because of a stop keep the default result.
    Echo.Tried = true;
    uint32_t RoundTrip = 0;
    if (!FPinger->Ping(Target, EchoTimeoutMs, RoundTrip)) {
      int Error = FPinger->LastSendError();
      // No send error means that the echo went out and no answer came in time: a real loss.
      if (Error == 0) {
        Sent[Index] = Echo.Sent = true;
        AgentMetrics().NoteEcho(Target.Text, Target.Family, false, 0);
      } else {
        Errors[Index] = Error;
        // Not measured, not lost: neither the target's latency nor its family counts it.
        if (IsNotMeasured(Error))
          Echo.Tried = false;
      }
      continue;
    }
    Sent[Index] = true;
    Echo = {true, true, true, RoundTrip};
    AgentMetrics().NoteEcho(Target.Text, Target.Family, true, RoundTrip);
    ++Successes;
    // Compared as 64-bit values, so a huge round trip cannot turn negative and win. One that is
    // not below NoPingReply counts as a success but leaves BestTime alone, which is why the checks
    // below test both.
    if (static_cast<int64_t>(RoundTrip) < BestTime)
      BestTime = static_cast<int32_t>(RoundTrip);
  }
  // The cycle ends with its echoes: a resolver slower than them never lengthens a down period.
  Cycle.Ended = FClock->Now();
  Cycle.EndedMs = FClock->SteadyMs();
  FDnsAnswers = FOptions.Dns ? FOptions.Dns->Collect() : std::vector<TDnsAnswer>();
  // Nothing was measured: the stop came first.
  if (!Attempted)
    return NotRun;
  // Not allowed to send a single echo, or no socket to send it: a measurement that
  // never happened is no loss.
  if (!Sent[0] && !Sent[1] && (IsNotMeasured(Errors[0]) || IsNotMeasured(Errors[1]))) {
    // One refused family is enough when nothing went out in the other. If both were refused, the
    // IPv4 error is named.
    SetProblem(CannotPingText(IsNotMeasured(Errors[0]) ? Errors[0] : Errors[1]));
    return CannotPing;
  }
  SetProblem(std::string());
  NoteUnroutedFamilies(Sent, Errors);
  // After the targets: their echoes and the cycle's times stay as they were.
  TPathCycle Path;
  ProbeLayers(Path);

  AgentMetrics().NoteCycle(Successes > 0 && BestTime != NoPingReply);
  // An answer too slow to set BestTime is recorded as a lost cycle here, yet still brings the
  // connection up below.
  if (Successes > 0 && BestTime != NoPingReply)
    RecordGoodCycle(BestTime);
  else
    RecordLostCycle();

  // The reports at the end need the state from before this cycle, which is overwritten in between.
  const TConnState Before = FConnState.load();
  if (Successes > 0 && Before != csUp) {
    // Has to run before the two stores below: FChangeTime still holds the start of the outage.
    if (Before == csDown)
      EndDownPeriod(Cycle);
    FConnState.store(csUp);
    FChangeTime.store(Cycle.Ended);
  } else if (Successes == 0) {
    // The line went silent when the first failed cycle began.
    if (Before != csDown) {
      // Set before the state, so that DownSeconds on another thread cannot see csDown together
      // with the start of an earlier outage.
      FDownSinceMs.store(Cycle.BeganMs);
      FConnState.store(csDown);
      FChangeTime.store(Cycle.Began);
    }
    // Renewed with each failed cycle and always measured from the start: down since 100000 ms and
    // ended at 160000 ms gives 60 s. After a crash at most the time since the last stored mark is
    // lost.
    TPendingRow Mark{TPendingRow::rkDownMark, FChangeTime.load(), Cycle.Ended};
    Mark.Duration = SteadySeconds(FDownSinceMs.load(), Cycle.EndedMs);
    Queue(Mark);
  }
  FPingTime.store(BestTime);
  // Must come before HandRows, which gives away the batch these records go into.
  RecordShape(Cycle, Echoes);
  HandRows();
  ReportPathCycle(Cycle, Echoes, Successes > 0, Before, Path);

  const TMeasurementSink &Sink = FOptions.Sink;
  if (Successes > 0 && BestTime != NoPingReply) {
    if (Sink.PingAnswered)
      Sink.PingAnswered(BestTime);
  } else if (Sink.PingLost)
    Sink.PingLost();
  // FChangeTime now holds the end of the outage, so its start and length come from what
  // EndDownPeriod kept. A running outage is reported again with each failed cycle.
  if (Successes > 0 && Before == csDown)
    ExecuteDowntimeAlerts(FPendingDownStart, FPendingDownMs, true);
  else if (Successes == 0)
    ExecuteDowntimeAlerts(FChangeTime.load(), Cycle.EndedMs - FDownSinceMs.load(), false);
  return Successes;
}

int TUptimeMonitor::DownSeconds() const {
  return FConnState.load() == csDown ? SteadySeconds(FDownSinceMs.load(), FClock->SteadyMs()) : 0;
}

void TUptimeMonitor::RecordShape(const TCycleTimes &Cycle, const std::vector<TEchoResult> &Echoes) {
  FBatch->Latency.Record(LocalDateTimeFromTimePoint(Cycle.Ended), Echoes);
  FBatch->Dns.Record(LocalDateTimeFromTimePoint(Cycle.Ended), FDnsAnswers);
  // The family watch collects its own rows; HandRows takes them from there.
  FFamilies->EndCycle(Cycle, Echoes);
}

void TUptimeMonitor::ProbeLayers(TPathCycle &Path) {
  // Once a stop is requested no further echoes are sent, and Path keeps its defaults.
  if (!Terminated())
    ProbePathLayers(*FPath, *FPinger, *FClock, EchoTimeoutMs, FBatch->Layers, Path);
}

void TUptimeMonitor::ReportPathCycle(const TCycleTimes &Cycle,
                                     const std::vector<TEchoResult> &Echoes, bool Answered,
                                     TConnState Before, TPathCycle Path) {
  if (!FOptions.Sink.PathCycle)
    return;
  FillPathCycle(Path, Cycle, Echoes, Answered, FDnsAnswers);
  if (!Answered)
    Path.DownStarted = FChangeTime.load();
  else if (Before == csDown) {
    Path.DownStarted = FPendingDownStart;
    // FDownSinceMs still belongs to the ended outage, as coming up does not reset it.
    Path.EndedDownSeconds = SteadySeconds(FDownSinceMs.load(), Cycle.EndedMs);
  }
  FOptions.Sink.PathCycle(Path);
}

void TUptimeMonitor::RecordGoodCycle(int32_t BestTime) {
  // The difference from the previous good cycle. Lost cycles do not touch FLastTime, so 20, a loss
  // and then 35 give a jitter of 15.
  int32_t Jitter = FLastTime == NoPingReply ? 0 : std::abs(BestTime - FLastTime);
  FLastTime = BestTime;
  TPendingRow Row{TPendingRow::rkGood, FClock->Now()};
  Row.Best = BestTime;
  Row.Jitter = Jitter;
  Queue(Row);
}

void TUptimeMonitor::RecordLostCycle() {
  Queue({TPendingRow::rkLost, FClock->Now()});
}

void TUptimeMonitor::EndDownPeriod(const TCycleTimes &Cycle) {
  // Kept for the alert and the path report, which run after RunCycle has overwritten FChangeTime.
  FPendingDownStart = FChangeTime.load();
  FPendingDownMs = std::max<int64_t>(Cycle.EndedMs - FDownSinceMs.load(), 0);
  TPendingRow Row{TPendingRow::rkDownPeriod, FPendingDownStart};
  Row.Duration = SteadySeconds(FDownSinceMs.load(), Cycle.EndedMs);
  Queue(Row);
  AgentMetrics().NoteDownPeriodEnded(Row.Duration);
}

void TUptimeMonitor::Queue(TPendingRow Row) {
  FBatch->Rows.push_back(Row);
}

void TUptimeMonitor::HandRows() {
  // Assigning loses nothing: a batch that an earlier call left here was empty.
  FBatch->Families = FFamilies->Take();
  if (FBatch->Empty())
    return;
  // Counted before the batch is handed over. The writer may store it at once, and subtracting
  // first would wrap the unsigned counter.
  FPendingCount->fetch_add(FBatch->Rows.size());
  // The new batch is in place before the old one reaches the writer, so Queue finds a batch at any
  // time.
  FWriter->Hand(std::exchange(FBatch, std::make_unique<TBatch>(*this)));
}

void TUptimeMonitor::RecoverDownPeriod() {
  std::string Mark;
  std::vector<TFamilyWatch::TDownPeriod> Families;
  std::vector<std::pair<int, std::string>> Unreadable;
  {
    // The lock covers the reads only; the journal lines and the handing over happen without it.
    TLockGuard<TSQLiteDBEx> Guard(FDb);
    Mark = ReadDownMark(FDb, DownMarkKey);
    Families = FFamilies->Recover(FDb, Unreadable);
  }
  for (const auto &[Family, Text] : Unreadable)
    Journal(ltWarning, Format("Ignored an unreadable record of a running period without IPv%d "
                              "connectivity: \"%s\"",
                              Family, Text.c_str()));
  for (const auto &Period : Families)
    Journal(ltWarning,
            Format("The period without IPv%d connectivity that began at %s was still running "
                   "when the agent ended unexpectedly: recovered with %d s, up to the last "
                   "stored cycle",
                   Period.Family,
                   FormatDateTimeText(LocalDateTimeFromTimePoint(Period.Started)).c_str(),
                   Period.Duration));
  TTimePoint Started, Last;
  int Seconds = 0;
  if (!Mark.empty() && !ParseDownMark(Mark, Started, Last, Seconds)) {
    Journal(ltWarning,
            Format("Ignored an unreadable record of a running down period: \"%s\"", Mark.c_str()));
    TLockGuard<TSQLiteDBEx> Guard(FDb);
    // Removed, or the same warning would come back at each start.
    ClearDownMark(FDb, DownMarkKey);
    Mark.clear();
  }
  if (Mark.empty()) {
    HandRows(); // the recovered family periods
    return;
  }
  // Treated like a finished outage. Writing the row also clears the mark, so a crash before that
  // leaves the mark for the next start.
  TPendingRow Row{TPendingRow::rkDownPeriod, Started};
  Row.Duration = Seconds;
  Queue(Row);
  HandRows();
  Journal(ltWarning,
          Format("The period without connectivity that began at %s was still running when the "
                 "agent ended unexpectedly: recovered with %d s, up to the last stored cycle",
                 FormatDateTimeText(LocalDateTimeFromTimePoint(Started)).c_str(), Row.Duration));
}

void TUptimeMonitor::FinishAtStop() {
  // A family still down at stop keeps its down period so far.
  const int64_t NowMs = FClock->SteadyMs();
  FFamilies->Finish(FClock->Now(), NowMs);
  if (FConnState.load() == csDown) {
    const TTimePoint Started = FChangeTime.load();
    TPendingRow Row{TPendingRow::rkDownPeriod, Started};
    Row.Duration = SteadySeconds(FDownSinceMs.load(), NowMs);
    // Writing this row clears the mark too, so the next start does not take an orderly stop for a
    // crash.
    Queue(Row);
    Journal(ltInformation,
            Format("The period without connectivity that began at %s was still running at "
                   "stop: stored with its %d s so far",
                   FormatDateTimeText(LocalDateTimeFromTimePoint(Started)).c_str(), Row.Duration));
  }
  // The writer stores them as it stops, or counts them in the system journal.
  HandRows();
}

// No lock of the monitor's is held while the sink runs.
void TUptimeMonitor::ExecuteDowntimeAlerts(TTimePoint Started, int64_t LengthMs, bool Ended) {
  if (FOptions.Sink.Downtime)
    FOptions.Sink.Downtime(Started, std::chrono::milliseconds(std::max<int64_t>(LengthMs, 0)),
                           Ended);
}

void TUptimeMonitor::ReadStates(TMetricsStates &States) const {
  States.Connection = ConnState();
  States.DownSeconds = DownSeconds();
  // One reading for all families, so that their down times refer to the same moment.
  const int64_t NowMs = SteadyMs();
  for (const TFamilyWatch::TFamilyState &Family : FFamilies->Families()) {
    // A family that is neither up nor down is reported as csNone with 0 seconds.
    const TConnState State = Family.State == TFamilyWatch::fsUp     ? csUp
                             : Family.State == TFamilyWatch::fsDown ? csDown
                                                                    : csNone;
    const int Down = State == csDown ? SteadySeconds(Family.SinceMs, NowMs) : 0;
    States.Families.push_back({Family.Family, State, Down});
  }
  AppendLayerStates(FPath->Snapshot(), States.Layers);
}
