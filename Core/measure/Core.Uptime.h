#pragma once

#include "Core.DnsProbe.h"
#include "Core.Families.h"
#include "Core.Latency.h"
#include "Core.Measurements.h"
#include "Core.Metrics.h"
#include "Core.PathFinder.h"
#include "Core.Types.h"
#include "Core.UptimePinger.h"
#include "Core.Writer.h"
#include "General.DateTime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TDatabase;

// What the uptime monitor measures and where its results go.
struct TUptimeOptions {
  // Pinged IPv4 first, then IPv6, each in the given order.
  std::vector<std::string> Targets;
  // The ping interval in seconds, asked before each cycle; empty: DefaultPingInterval.
  std::function<int()> PingInterval;
  // The writer that stores the rows; null: one of the monitor's own.
  TDatabaseWriter *Writer = nullptr;
  // Each cycle's result and the down periods, for the alerts.
  TMeasurementSink Sink;
  // The home router and the provider's first hop, probed in each cycle besides the
  // targets; off unless switched on.
  TPathOptions Path;
  // The finder's view of the system; empty: netlink and the ICMP socket (tests replace it).
  std::function<std::unique_ptr<IPathSystem>()> PathSystem;
  // Asked at the start of each cycle and collected after its echoes; null: no DNS probe.
  std::shared_ptr<IDnsProbe> Dns;
};

// Pings the configured targets once every ping interval, keeps the hourly UPTIME
// counters, records down periods in DOWNTIME and reports each cycle to its sink.
// Construction starts the worker; destruction stops it (an echo in progress runs to
// its 1000 ms time-out); the rows of the last cycle are stored, or counted in the
// system journal, before it returns.
//
// When not one echo of a cycle may be sent (no permission for ICMP sockets, or no
// socket to be had: the process is out of descriptors or the system out of memory),
// nothing was measured: the cycle is not stored, the state is left as it is, one error
// names the cause, Problem() reports it, and the next try comes after
// CannotPingRetryMs. An echo without a socket is no loss either: it is left out of
// the cycle. A family without a route to any of its targets is written to the
// journal once; the other family's echoes still decide the cycle. The real pinger
// opens one ICMP socket per family at its first echo and keeps it.
//
// Each cycle's rows are handed to the database writer (the agent's, or a writer of
// the monitor's own when it is given none), so that a database locked by another
// program never delays the next cycle. Rows that cannot be written (locked, the disk
// full) wait there, up to MaxPendingRows, and are written once the database takes
// them; TWriteFaults decides when waiting no longer helps. While a down period
// runs, its start, its last stored cycle and its length so far are kept in CONFIG
// ("uptime.down"), so that a period still running when the agent stops is written
// with its duration so far, and one cut short by a crash is recovered at the next start.
//
// With Path enabled, each cycle also pings the path's layers that are known (the home
// router and the provider's first hop of each family, see TPathFinder), after the
// targets and outside the cycle's times: their echoes fill the cycle's TPathCycle and
// LAYER_LATENCY, never the targets' rows or figures.
//
// A down period starts when the first cycle without an answer began and ends when the
// first cycle with one ended. The wall clock names those moments; every length is
// measured on the steady clock, so a clock that is set meanwhile changes no duration.
//
// The DNS probe's queries run beside the echoes of a cycle; their answers go to
// DNS_PROBE with the cycle's rows and into the cycle's path report.
class TUptimeMonitor : public TWaitableThread {
public:
  static constexpr uint32_t EchoTimeoutMs = 1000;
  static constexpr int64_t CannotPingRetryMs = 60000;
  // About a day of cycles at the default interval.
  static constexpr size_t MaxPendingRows = 10000;
  static constexpr const char *DownMarkKey = "uptime.down";
  static constexpr int DefaultPingInterval = 10; // seconds

  // Rows go to Db, which outlives the monitor. A target that is neither IPv4 nor IPv6,
  // or no target, throws std::invalid_argument before the thread starts. Null Pinger /
  // Clock select the real ICMP echo and the system clock.
  TUptimeMonitor(TDatabase &Db, TUptimeOptions Options,
                 std::unique_ptr<IUptimePinger> Pinger = nullptr,
                 std::unique_ptr<IUptimeClock> Clock = nullptr);
  ~TUptimeMonitor() override;

  // Best round-trip time of the last completed cycle; NoPingReply when all failed.
  int32_t PingTime() const { return FPingTime.load(); }
  TConnState ConnState() const { return FConnState.load(); }
  // Local time of the last change of ConnState: the start of the running down period.
  TDateTime ChangeTime() const;
  // Seconds the running down period has lasted (steady clock); 0 while not down.
  int DownSeconds() const;
  // The monitor's steady clock, on which Families' changes are counted.
  int64_t SteadyMs() const { return FClock->SteadyMs(); }
  // Completed cycles since start (for tests and benchmarks).
  int64_t Cycles() const { return FCycles.load(); }
  // Why the monitor measures nothing now (pings cannot be sent); empty while it measures.
  std::string Problem() const;
  // Each target's answer in the last cycle and each family's state.
  const TFamilyWatch &Families() const { return *FFamilies; }
  // Rows waiting for the database.
  size_t PendingRows() const { return FPendingCount->load(); }
  // The writer that stores the monitor's rows.
  TDatabaseWriter &Writer() { return *FWriter; }
  // Whether alert notices may go out now: false while the connection is down or not
  // known yet; true once it is up, and while pings cannot be sent (nothing is known).
  bool ConnectionKnownUp() const { return ConnState() == csUp || !Problem().empty(); }
  // The connection's, each family's and each layer's state, for a metrics scrape.
  void ReadStates(TMetricsStates &States) const;
  // The path's layers as known now; from any thread.
  TPathSnapshot Path() const { return FPath->Snapshot(); }

protected:
  void ProtectedExecute() override;

private:
  using TTimePoint = std::chrono::system_clock::time_point;
  // One row change waiting to be written.
  struct TPendingRow {
    enum TKind { rkGood, rkLost, rkDownMark, rkDownPeriod } Kind;
    TTimePoint Time;    // the cycle; the start of a down period
    TTimePoint Last{};  // rkDownMark: the last cycle of the period so far
    int32_t Best = 0;   // rkGood
    int32_t Jitter = 0; // rkGood
    int Duration = 0;   // rkDownPeriod, rkDownMark (so far): seconds
  };
  // RunCycle's results besides the number of echoes that succeeded; nothing is
  // recorded for either.
  static constexpr int CannotPing = -1; // not one echo could be sent: no permission, no socket
  static constexpr int NotRun = -2;     // the stop came before the first echo

  int RunCycle();
  void SetProblem(const std::string &Text);
  void NoteUnroutedFamilies(const bool (&Sent)[2], const int (&Errors)[2]);
  void RecordGoodCycle(int32_t BestTime);
  void RecordLostCycle();
  void EndDownPeriod(const TCycleTimes &Cycle);
  // On each cycle of a down period and at its end (Ended), with its length so far.
  void ExecuteDowntimeAlerts(TTimePoint Started, int64_t LengthMs, bool Ended);
  // Each echo's round trip per target and hour, each family's connectivity.
  void RecordShape(const TCycleTimes &Cycle, const std::vector<TEchoResult> &Echoes);
  // One echo to each known layer of the path, into Path and the layers' hours.
  void ProbeLayers(TPathCycle &Path);
  // The cycle as the fault locator sees it, to the sink.
  void ReportPathCycle(const TCycleTimes &Cycle, const std::vector<TEchoResult> &Echoes,
                       bool Answered, TConnState Before, TPathCycle Path);
  int64_t ReadPeriodMs();
  std::chrono::milliseconds WorkLimit() const;

  // The cycle's rows (and the latency and family rows) to the writer.
  void HandRows();
  void Queue(TPendingRow Row);
  // A down period left in CONFIG by an agent that ended without stopping.
  void RecoverDownPeriod();
  // At stop: the running down period with its duration so far, then the last writes.
  void FinishAtStop();

  TDatabase &FDb;
  TUptimeOptions FOptions;
  std::vector<TUptimeTarget> FTargets;
  std::unique_ptr<IUptimePinger> FPinger;
  std::unique_ptr<IUptimeClock> FClock;
  std::atomic<int32_t> FPingTime{NoPingReply};
  int32_t FLastTime = NoPingReply;
  std::atomic<TConnState> FConnState{csNone};
  std::atomic<std::chrono::system_clock::time_point> FChangeTime{};
  std::atomic<int64_t> FCycles{0};
  mutable std::mutex FProblemLock;
  std::string FProblem;
  bool FUnrouted[2] = {false, false}; // IPv4, IPv6: reported as without a route
  // The steady clock when the running down period began.
  std::atomic<int64_t> FDownSinceMs{0};
  // Start and length of the down period that the current cycle ended, for its alerts.
  TTimePoint FPendingDownStart{};
  int64_t FPendingDownMs = 0;
  class TBatch;
  std::unique_ptr<TBatch> FBatch; // the rows of the cycle that runs
  std::shared_ptr<std::atomic<size_t>> FPendingCount;
  std::unique_ptr<TDatabaseWriter> FOwnWriter;
  TDatabaseWriter *FWriter = nullptr;
  std::vector<std::string> FTexts;
  std::vector<int> FTargetFamilies;
  std::unique_ptr<TFamilyWatch> FFamilies;
  std::unique_ptr<TPathFinder> FPath;
  std::vector<TDnsAnswer> FDnsAnswers; // the running cycle's
};
