// Where the fault is, measured on the fault lab's home connection (tests/Support/FaultLab.h)
// with the real vtragent:
//   traffic:   bytes the layer echoes and the DNS probe add per hour at the default ping
//              interval (10 s: 360 cycles), counted by the lab's nftables counters over
//              a number of cycles and scaled, plus one discovery of the path an hour;
//   accuracy:  the stored verdict of each of the lab's faults against the right one
//              ("unknown" where the lab makes it unknowable), with the cycles it took to
//              see each fault begin and end;
//   footprint: resident memory and CPU of an agent with the probes on and of one with
//              [path] enabled = false and dns = false, side by side over IDLE seconds.
// Needs root, nft and dnsmasq; prints a note and ends with status 0 without them.
//
// Usage: bench_FaultLocation [--cycles N] [--idle SECONDS]

#include "FaultLab.h"
#include "FaultLabAgent.h"
#include "TestSupport.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int DefaultIntervalSeconds = 10;
constexpr double CyclesAnHour = 3600.0 / DefaultIntervalSeconds;

uint64_t Sum(const TFaultLab::TCounters &Counters, const std::vector<std::string> &Names,
             bool Bytes) {
  uint64_t Total = 0;
  for (const auto &Name : Names) {
    auto It = Counters.find(Name);
    if (It != Counters.end())
      Total += Bytes ? It->second.Bytes : It->second.Packets;
  }
  return Total;
}

uint64_t Delta(const TFaultLab::TCounters &Before, const TFaultLab::TCounters &After,
               const std::vector<std::string> &Names, bool Bytes) {
  return Sum(After, Names, Bytes) - Sum(Before, Names, Bytes);
}

bool Traffic(int Cycles) {
  std::printf("%-44s %14s %14s\n", "probe traffic (six targets)", "per cycle", "per hour");
  TFaultLab Lab;
  TTempDir Data("vtr-bench-data");
  TLabAgent Agent(Lab, Data.Path(), {});
  if (!Agent.Start()) {
    std::printf("  skipped: this agent does not probe the path (%s)\n", Agent.Refusal().c_str());
    return true;
  }
  if (!WaitUntil([&] { return Agent.PathKnown(); }, std::chrono::seconds(60))) {
    std::printf("  FAILED: the path was not found: %s\n", Agent.PathAnswer().c_str());
    return false;
  }
  const auto Before = Lab.Counters();
  const uint64_t First = Lab.Cycles();
  if (!Agent.WaitForCycle(First + static_cast<uint64_t>(Cycles), std::chrono::seconds(Cycles * 5)))
    return false;
  // The counters read at the start of a cycle: Cycles whole cycles in between.
  const uint64_t Last = Lab.Cycles();
  const auto After = Lab.Counters();
  const double Counted = static_cast<double>(Last - First);
  struct TRow {
    const char *What;
    std::vector<std::string> Counters;
  };
  const TRow Rows[] = {
      {"layer echoes and replies (router, provider)",
       {"gateway_echoes", "gateway_replies", "provider_echoes", "provider_replies"}},
      {"DNS queries and answers", {"dns_queries", "dns_answers"}},
  };
  double ExtraHour = 0;
  for (const auto &Row : Rows) {
    const double Bytes = static_cast<double>(Delta(Before, After, Row.Counters, true)) / Counted;
    const double Packets = static_cast<double>(Delta(Before, After, Row.Counters, false)) / Counted;
    ExtraHour += Bytes * CyclesAnHour;
    std::printf("  %-42s %7.1f pkts %7.0f B %10.1f kB\n", Row.What, Packets, Bytes,
                Bytes * CyclesAnHour / 1000);
  }
  // Every discovery so far was the one at the start: one an hour.
  const double Discovery = static_cast<double>(Sum(After, {"ttl_probes", "ttl_answers"}, true));
  ExtraHour += Discovery;
  std::printf("  %-42s %12s %10.1f kB (%llu packets a discovery)\n",
              "path discovery (hourly, both families)", "", Discovery / 1000,
              static_cast<unsigned long long>(Sum(After, {"ttl_probes", "ttl_answers"}, false)));
  // Echo requests to the targets, with as many bytes again for the replies.
  const double Targets =
      2.0 * static_cast<double>(Delta(Before, After, {"target_echoes"}, true)) / Counted;
  std::printf("  %-42s %12s %10.1f kB\n", "added by the probes", "", ExtraHour / 1000);
  std::printf("  %-42s %7.0f B %15.1f kB (the probes add %.0f %%)\n",
              "for comparison: the target echoes", Targets, Targets * CyclesAnHour / 1000,
              100.0 * ExtraHour / (Targets * CyclesAnHour));
  std::printf("  (%0.f cycles counted at a 1 s interval, scaled to %d s)\n", Counted,
              DefaultIntervalSeconds);
  return Agent.Stop() == 0;
}

// One fault of the accuracy run, in the order they run on one agent.
struct TFault {
  const char *Name;
  std::function<void(TFaultLab &, TLabAgent &)> Apply, Undo;
  const char *Kind, *Right;
};

bool Accuracy() {
  std::printf("\n%-36s %-9s %-9s %-6s %s\n", "verdicts (two targets, 1 s)", "right", "stored", "",
              "cycles to see begin / end");
  TFaultLab Lab;
  Lab.AddSecondRouter();
  // The router drops echoes from the start: it has never answered one.
  Lab.DropRouterEchoes(true);
  TTempDir Data("vtr-bench-data");
  TLabAgent Agent(Lab, Data.Path(), {{Lab.Targets()[0], Lab.Targets()[3]}});
  if (!Agent.Start()) {
    std::printf("  skipped: this agent does not probe the path (%s)\n", Agent.Refusal().c_str());
    return true;
  }
  using TL = TFaultLab::TLink;
  auto Cut = [](TL Link) { return [Link](TFaultLab &L, TLabAgent &) { L.Cut(Link); }; };
  auto Mend = [](TL Link) { return [Link](TFaultLab &L, TLabAgent &) { L.Mend(Link); }; };
  const TFault Faults[] = {
      {"silent router, access link cut", Cut(TL::HomeProvider),
       [](TFaultLab &L, TLabAgent &) {
         L.Mend(TL::HomeProvider);
         L.DropRouterEchoes(false);
       },
       "down", "unknown"},
      {"home link cut", Cut(TL::AgentHome), Mend(TL::AgentHome), "down", "home"},
      {"access link cut", Cut(TL::HomeProvider), Mend(TL::HomeProvider), "down", "provider"},
      {"upstream link cut", Cut(TL::ProviderInternet), Mend(TL::ProviderInternet), "down",
       "beyond"},
      {"DNS server stopped", [](TFaultLab &L, TLabAgent &) { L.StopDns(); },
       [](TFaultLab &L, TLabAgent &) { L.StartDns(); }, "dns", "dns"},
      {"route moved, its access link cut",
       [](TFaultLab &L, TLabAgent &A) {
         L.UseRouter(2);
         A.WaitForJournal("Path (IPv4): router 192.168.78.1%");
         WaitUntil([&] { return A.PathKnown(); }, std::chrono::seconds(60));
         L.Cut(TL::Home2Provider);
       },
       Mend(TL::Home2Provider), "down", "provider"},
  };
  if (!WaitUntil([&] { return Agent.PathKnown(); }, std::chrono::seconds(60)))
    return false;
  Agent.WaitForCycle(Lab.Cycles() + 1);
  if (Agent.Outage().State == "none") {
    std::printf("  skipped: this agent does not judge where an outage is\n");
    return Agent.Stop() == 0;
  }
  struct TSeen {
    uint64_t Begin = 0, End = 0;
  };
  std::vector<TSeen> Seen;
  for (const auto &Fault : Faults) {
    Fault.Apply(Lab, Agent);
    const uint64_t Start = Lab.Cycles();
    TSeen Each;
    const uint64_t SeenAt = Agent.CycleWhenOutageIs(Fault.Kind, "", std::chrono::seconds(60));
    Each.Begin = SeenAt ? SeenAt - Start : 0;
    Agent.WaitForCycle(Lab.Cycles() + 2);
    const uint64_t Mended = Lab.Cycles();
    Fault.Undo(Lab, Agent);
    const uint64_t EndedAt = Agent.CycleWhenOutageIs("up", "", std::chrono::seconds(60));
    Each.End = EndedAt ? EndedAt - Mended : 0;
    Seen.push_back(Each);
    WaitUntil([&] { return Agent.PathKnown(); }, std::chrono::seconds(60));
  }
  if (Agent.Stop() != 0)
    return false;
  const auto Stored =
      Agent.Rows("SELECT KIND, VERDICT FROM OUTAGE_VERDICT ORDER BY DAY, STARTED, KIND");
  int Right = 0;
  const int Total = static_cast<int>(std::size(Faults));
  for (int I = 0; I < Total; ++I) {
    const std::string Verdict = static_cast<size_t>(I) < Stored.size()
                                    ? Stored[static_cast<size_t>(I)][1]
                                    : std::string("(none)");
    const bool Ok = Verdict == Faults[I].Right;
    Right += Ok;
    std::printf("  %-34s %-9s %-9s %-6s %llu / %llu\n", Faults[I].Name, Faults[I].Right,
                Verdict.c_str(), Ok ? "ok" : "WRONG",
                static_cast<unsigned long long>(Seen[static_cast<size_t>(I)].Begin),
                static_cast<unsigned long long>(Seen[static_cast<size_t>(I)].End));
  }
  std::printf("  %-34s %d of %d right (%zu periods stored)\n", "accuracy", Right, Total,
              Stored.size());
  return Right == Total && static_cast<int>(Stored.size()) == Total;
}

struct TSample {
  uint64_t Ticks = 0; // utime + stime
  long RssKb = 0;
  std::chrono::steady_clock::time_point At;
};

TSample Sample(pid_t Pid) {
  TSample Result;
  Result.At = std::chrono::steady_clock::now();
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
  std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
  std::string Field;
  for (int Index = 3; Fields >> Field; ++Index) {
    if (Index == 14 || Index == 15)
      Result.Ticks += std::stoull(Field);
    if (Index == 15)
      break;
  }
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmRSS:", 0) == 0)
      Result.RssKb = std::stol(Line.substr(6));
  return Result;
}

bool Footprint(int IdleSeconds) {
  std::printf("\n%-44s %12s %12s\n", "idle footprint (six targets, 10 s)", "probes on",
              "probes off");
  TFaultLab LabOn, LabOff;
  TTempDir DataOn("vtr-bench-data"), DataOff("vtr-bench-data");
  TLabAgentOptions On, Off;
  On.PingInterval = Off.PingInterval = DefaultIntervalSeconds;
  Off.Probing = false;
  TLabAgent AgentOn(LabOn, DataOn.Path(), On), AgentOff(LabOff, DataOff.Path(), Off);
  if (!AgentOff.Start())
    return false;
  if (!AgentOn.Start()) {
    std::printf("  skipped: this agent does not probe the path (%s)\n", AgentOn.Refusal().c_str());
    return AgentOff.Stop() == 0;
  }
  // Past the start and the first discovery.
  WaitUntil([&] { return AgentOn.PathKnown(); }, std::chrono::seconds(60));
  const TSample BeginOn = Sample(AgentOn.Process().Pid());
  const TSample BeginOff = Sample(AgentOff.Process().Pid());
  std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds));
  const TSample EndOn = Sample(AgentOn.Process().Pid());
  const TSample EndOff = Sample(AgentOff.Process().Pid());
  const double Hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto Cpu = [&](const TSample &A, const TSample &B) {
    const double Seconds = std::chrono::duration<double>(B.At - A.At).count();
    return static_cast<double>(B.Ticks - A.Ticks) / Hz / Seconds * 100;
  };
  const double CpuOn = Cpu(BeginOn, EndOn), CpuOff = Cpu(BeginOff, EndOff);
  std::printf("  %-42s %8.2f MiB %8.2f MiB (%+.1f %%)\n", "resident memory",
              static_cast<double>(EndOn.RssKb) / 1024, static_cast<double>(EndOff.RssKb) / 1024,
              100.0 * static_cast<double>(EndOn.RssKb - EndOff.RssKb) /
                  static_cast<double>(EndOff.RssKb));
  std::printf("  %-42s %10.3f %% %10.3f %%\n",
              ("CPU of one core (" + std::to_string(IdleSeconds) + " s)").c_str(), CpuOn, CpuOff);
  std::printf("  %-42s %12llu %12llu\n", "cycles", static_cast<unsigned long long>(LabOn.Cycles()),
              static_cast<unsigned long long>(LabOff.Cycles()));
  return AgentOn.Stop() == 0 && AgentOff.Stop() == 0;
}

} // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // lines as they come, also into a pipe
  int Cycles = 30, Idle = 60;
  for (int I = 1; I + 1 < argc; I += 2) {
    if (std::strcmp(argv[I], "--cycles") == 0)
      Cycles = std::max(1, std::atoi(argv[I + 1]));
    else if (std::strcmp(argv[I], "--idle") == 0)
      Idle = std::max(1, std::atoi(argv[I + 1]));
  }
  if (!TFaultLab::Available()) {
    std::printf("fault location: skipped (needs root, network namespaces, nft and dnsmasq)\n");
    return 0;
  }
  bool Ok = Traffic(Cycles);
  Ok = Accuracy() && Ok;
  Ok = Footprint(Idle) && Ok;
  return Ok ? 0 : 1;
}
