// Accuracy of the uptime monitor against a scripted ICMP responder on a veth pair
// between two network namespaces: reported round trips, scripted loss, the cycle
// schedule and the monitor's CPU use. Prints one table; exit status 1 when a figure
// misses its target. Needs root.
//
//   bench_Ping [--cycles N]     (N cycles of 1 s for the delay and schedule figures)

#include "Core.DB.h"
#include "Core.Uptime.h"
#include "IPUtil.h"
#include "NetLab.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono;

namespace {

// The benchmark's database.
std::unique_ptr<TDatabase> Database;

// The real echo, with what each one reported and when each cycle began.
struct TEchoRecord {
  int Cycle;
  bool Ok;
  uint32_t RoundTrip;
};

// Kept apart from the pinger, which the monitor owns and frees.
struct TRecord {
  std::mutex Lock;
  pid_t Tid = 0;
  std::vector<int64_t> CycleStartsUs;
  std::vector<TEchoRecord> Echoes;
};

class TRecordingPinger : public IUptimePinger {
public:
  explicit TRecordingPinger(std::shared_ptr<TRecord> Record) : FRecord(std::move(Record)) {}
  bool Ping(const TUptimeTarget &Target, uint32_t TimeoutMs, uint32_t &RoundTrip) override {
    int64_t Start = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    int Cycle;
    {
      std::lock_guard Guard(FRecord->Lock);
      if (FRecord->Tid == 0)
        FRecord->Tid = static_cast<pid_t>(syscall(SYS_gettid));
      if (Target.Family == AF_INET) // the first target of every cycle
        FRecord->CycleStartsUs.push_back(Start);
      Cycle = static_cast<int>(FRecord->CycleStartsUs.size()) - 1;
    }
    // Over kept sockets, as the monitor's own pinger sends them.
    uint8_t Ttl;
    int Error;
    const void *Address = Target.Family == AF_INET ? static_cast<const void *>(&Target.Address4)
                                                   : static_cast<const void *>(&Target.Address6);
    bool Ok = FSockets.Ping(Target.Family, Address, TimeoutMs, RoundTrip, Ttl, Error);
    std::lock_guard Guard(FRecord->Lock);
    FRecord->Echoes.push_back({Cycle, Ok, Ok ? RoundTrip : 0});
    return Ok;
  }

private:
  std::shared_ptr<TRecord> FRecord;
  TPingSockets FSockets;
};

// A monitor pinging the responder from the client namespace (its thread stays there).
std::unique_ptr<TUptimeMonitor> StartMonitor(const TVethLink &Link,
                                             std::shared_ptr<TRecord> Record) {
  TNetNsScope In(Link.NamespaceA);
  TUptimeOptions Options;
  Options.Targets = {Link.AddressB4, Link.AddressB6};
  Options.PingInterval = [] { return 1; };
  return std::make_unique<TUptimeMonitor>(*Database, std::move(Options),
                                          std::make_unique<TRecordingPinger>(std::move(Record)));
}

struct TTotals {
  int64_t BestPingMin = NoPingReply, PingTotal = 0, DiffTotal = 0, PingCount = 0, LostCount = 0;
};

TTotals ReadTotals() {
  TTotals Totals;
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  TSQLiteQuery Query(*Database, "SELECT MIN(BEST_PING), TOTAL(PING_TOTAL), TOTAL(DIFF_TOTAL), "
                                "TOTAL(PING_COUNT), TOTAL(LOST_COUNT) FROM UPTIME");
  if (Database->Next() && !Database->GetFieldIsNull(0)) {
    Totals.BestPingMin = Database->GetFieldAsInt64(0);
    Totals.PingTotal = static_cast<int64_t>(Database->GetFieldAsDouble(1));
    Totals.DiffTotal = static_cast<int64_t>(Database->GetFieldAsDouble(2));
    Totals.PingCount = static_cast<int64_t>(Database->GetFieldAsDouble(3));
    Totals.LostCount = static_cast<int64_t>(Database->GetFieldAsDouble(4));
  }
  return Totals;
}

// Nanoseconds a thread of this process has run (scheduler statistics).
int64_t ThreadCpuNs(pid_t Tid) {
  std::ifstream Stat("/proc/self/task/" + std::to_string(Tid) + "/schedstat");
  int64_t Ns = 0;
  Stat >> Ns;
  return Ns;
}

struct TRow {
  std::string Measure, Target, Result;
  bool Pass;
};

std::vector<TRow> Rows;
void AddRow(std::string Measure, std::string Target, std::string Result, bool Pass) {
  Rows.push_back({std::move(Measure), std::move(Target), std::move(Result), Pass});
}

void PrintTable() {
  size_t W[3] = {7, 6, 6};
  for (const auto &R : Rows) {
    W[0] = std::max(W[0], R.Measure.size());
    W[1] = std::max(W[1], R.Target.size());
    W[2] = std::max(W[2], R.Result.size());
  }
  std::printf("| %-*s | %-*s | %-*s | pass |\n", int(W[0]), "measure", int(W[1]), "target",
              int(W[2]), "result");
  std::printf("|%s|%s|%s|------|\n", std::string(W[0] + 2, '-').c_str(),
              std::string(W[1] + 2, '-').c_str(), std::string(W[2] + 2, '-').c_str());
  for (const auto &R : Rows)
    std::printf("| %-*s | %-*s | %-*s | %-4s |\n", int(W[0]), R.Measure.c_str(), int(W[1]),
                R.Target.c_str(), int(W[2]), R.Result.c_str(), R.Pass ? "yes" : "NO");
}

std::string Fixed(double Value, int Digits) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%.*f", Digits, Value);
  return Text;
}

void WaitForCycles(TRecord &Record, size_t Cycles) {
  for (;;) {
    {
      std::lock_guard Guard(Record.Lock);
      if (Record.CycleStartsUs.size() > Cycles)
        return; // cycle Cycles has begun, so the ones before are recorded
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Phase 1: delays of 5, 20 and 80 ms in turn, one per cycle for both echoes, 1 s
// interval. Every echo's report, the cycle starts and the monitor's CPU.
void DelaysAndSchedule(const TVethLink &Link, TIcmpResponder &Responder, int Cycles) {
  const int Delays[] = {5, 20, 80};
  std::vector<TIcmpAction> Script;
  for (int C = 0; C < Cycles; ++C)
    for (int Echo = 0; Echo < 2; ++Echo)
      Script.push_back(TIcmpAction::Reply(Delays[C % 3]));
  Responder.Script(Script);

  auto Shared = std::make_shared<TRecord>();
  TRecord &Record = *Shared;
  const size_t FirstRequest = static_cast<size_t>(Responder.Requests());
  auto Monitor = StartMonitor(Link, Shared);
  WaitForCycles(Record, 1);
  int LateBefore = Responder.LateRequests() + Responder.LateAnswers();
  int64_t CpuStart = ThreadCpuNs(Record.Tid);
  auto WallStart = steady_clock::now();
  WaitForCycles(Record, Cycles);
  int64_t CpuNs = ThreadCpuNs(Record.Tid) - CpuStart;
  int Late = Responder.LateRequests() + Responder.LateAnswers() - LateBefore;
  double WallNs = duration_cast<nanoseconds>(steady_clock::now() - WallStart).count();
  Monitor.reset();

  // The targets are pinged one after the other, so echo K is the responder's
  // request FirstRequest + K. An answer the responder itself sent late (a busy
  // machine) makes the pinger's right answer its actual delay, not the script's.
  const std::vector<int64_t> ActualUs = Responder.AnswerDelaysUs();
  std::lock_guard Guard(Record.Lock);
  for (int Delay : Delays) {
    int Total = 0, Scripted = 0, Right = 0, LateByTheLab = 0;
    uint32_t Low = UINT32_MAX, High = 0;
    for (size_t K = 0; K < Record.Echoes.size(); ++K) {
      const TEchoRecord &E = Record.Echoes[K];
      if (E.Cycle >= Cycles || Delays[E.Cycle % 3] != Delay)
        continue;
      ++Total;
      Scripted += E.Ok && E.RoundTrip == static_cast<uint32_t>(Delay);
      size_t Request = FirstRequest + K;
      int64_t Actual = Request < ActualUs.size() && ActualUs[Request] >= 0 ? ActualUs[Request]
                                                                           : int64_t(Delay) * 1000;
      uint32_t ActualMs = static_cast<uint32_t>(Actual / 1000);
      LateByTheLab += ActualMs > static_cast<uint32_t>(Delay);
      // Whole milliseconds with the transit of two veth hops (well under 0.2 ms)
      // allowed to carry the round trip into the next millisecond.
      uint32_t ActualWithTransitMs = static_cast<uint32_t>((Actual + 200) / 1000);
      Right += E.Ok && (E.RoundTrip == ActualMs || E.RoundTrip == ActualWithTransitMs);
      Low = std::min(Low, E.Ok ? E.RoundTrip : UINT32_MAX);
      High = std::max(High, E.Ok ? E.RoundTrip : UINT32_MAX);
    }
    double Share = Total ? 100.0 * Right / Total : 0;
    AddRow("delay " + std::to_string(Delay) + " ms reported exactly", ">= 99 % of echoes",
           Fixed(Share, 1) + " % (" + std::to_string(Right) + "/" + std::to_string(Total) + ", " +
               std::to_string(Low) + ".." + std::to_string(High) + " ms; " +
               std::to_string(LateByTheLab) + " answered >= 1 ms late by the lab, " +
               std::to_string(Scripted) + " at the scripted value)",
           Total > 0 && Share >= 99.0);
  }
  AddRow("echoes the busy machine delayed >= 1 ms in the lab", "(context)",
         std::to_string(Late) + " of " + std::to_string(2 * (Cycles - 1)), true);
  std::vector<double> Offsets;
  for (int C = 0; C < Cycles && C < static_cast<int>(Record.CycleStartsUs.size()); ++C)
    Offsets.push_back(
        std::fabs((Record.CycleStartsUs[C] - Record.CycleStartsUs[0]) / 1000.0 - 1000.0 * C));
  std::sort(Offsets.begin(), Offsets.end());
  double Worst = Offsets.back(), P95 = Offsets[Offsets.size() * 95 / 100];
  AddRow("cycle start vs 1 s grid, " + std::to_string(Cycles) + " cycles", "within 10 ms",
         "max " + Fixed(Worst, 2) + " ms (p95 " + Fixed(P95, 2) + " ms)", Worst <= 10.0);
  double CpuShare = 100.0 * CpuNs / WallNs;
  AddRow("monitor thread CPU (1 s interval)", "< 0.5 % of a core", Fixed(CpuShare, 3) + " %",
         CpuShare < 0.5);
}

// Phase 2: scripted loss. Per cycle the two echoes are answered (20 ms) or dropped.
void ScriptedLoss(const TVethLink &Link, TIcmpResponder &Responder) {
  const bool R = true, D = false;
  const std::pair<bool, bool> Cycles[] = {{R, R}, {D, D}, {R, D}, {D, R}, {D, D},
                                          {R, R}, {D, D}, {D, R}, {R, R}, {D, D}};
  std::vector<TIcmpAction> Script;
  int ExpectedLost = 0, ExpectedGood = 0, ExpectedDropped = 0;
  for (const auto &[V4, V6] : Cycles) {
    Script.push_back(V4 ? TIcmpAction::Reply(20) : TIcmpAction::Drop());
    Script.push_back(V6 ? TIcmpAction::Reply(20) : TIcmpAction::Drop());
    (V4 || V6) ? ++ExpectedGood : ++ExpectedLost;
    ExpectedDropped += !V4 + !V6;
  }
  Responder.Script(Script);
  TTotals Before = ReadTotals();

  auto Shared = std::make_shared<TRecord>();
  TRecord &Record = *Shared;
  auto Monitor = StartMonitor(Link, Shared);
  // The cycle after the script is answered late (default action), so the totals
  // read as soon as it begins hold exactly the scripted cycles.
  WaitForCycles(Record, std::size(Cycles));
  // The cycles' rows are on their way to the database on the writer's thread.
  Monitor->Writer().WaitTried(seconds(10));
  TTotals After = ReadTotals();
  Monitor.reset();

  int Failed = 0;
  for (const auto &E : Record.Echoes)
    Failed += E.Cycle < static_cast<int>(std::size(Cycles)) && !E.Ok;
  int64_t Lost = After.LostCount - Before.LostCount;
  int64_t Good = After.PingCount - Before.PingCount;
  int64_t Total = After.PingTotal - Before.PingTotal;
  AddRow("scripted loss: dropped echoes seen as failed", std::to_string(ExpectedDropped),
         std::to_string(Failed), Failed == ExpectedDropped);
  AddRow("scripted loss: lost cycles in UPTIME", std::to_string(ExpectedLost), std::to_string(Lost),
         Lost == ExpectedLost);
  AddRow("scripted loss: good cycles in UPTIME (ping total)",
         std::to_string(ExpectedGood) + " (" + std::to_string(20 * ExpectedGood) + " ms)",
         std::to_string(Good) + " (" + std::to_string(Total) + " ms)",
         Good == ExpectedGood && Total == 20 * ExpectedGood);
}

} // namespace

int main(int Argc, char **Argv) {
  int Cycles = 100;
  for (int I = 1; I + 1 < Argc; ++I)
    if (std::strcmp(Argv[I], "--cycles") == 0)
      Cycles = std::max(3, std::atoi(Argv[I + 1]));
  if (!TNetLab::Available()) {
    std::printf("ping benchmark skipped: needs root and network namespaces\n");
    return 0;
  }
  std::string Dir =
      std::filesystem::temp_directory_path() / ("vtr-bench-ping-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  int Status = 0;
  try {
    TNetLab Lab;
    TVethLink Link = Lab.Connect(Lab.AddNamespace("cli"), Lab.AddNamespace("srv"));
    TIcmpResponder Responder(Link.NamespaceB);
    Responder.SetDefault(TIcmpAction::Reply(500));
    Database = std::make_unique<TDatabase>(Dir);
    DelaysAndSchedule(Link, Responder, Cycles);
    ScriptedLoss(Link, Responder);
    double Load[3] = {0, 0, 0};
    getloadavg(Load, 3);
    std::printf("Ping: uptime monitor against a scripted ICMP responder (veth pair between "
                "namespaces, one IPv4 and one IPv6 target, 1 s interval); load average %.1f on "
                "%ld CPUs\n",
                Load[0], sysconf(_SC_NPROCESSORS_ONLN));
    PrintTable();
    for (const auto &R : Rows)
      Status |= R.Pass ? 0 : 1;
  } catch (const std::exception &E) {
    std::fprintf(stderr, "ping benchmark failed: %s\n", E.what());
    Status = 1;
  }
  Database.reset();
  std::filesystem::remove_all(Dir);
  return Status;
}
