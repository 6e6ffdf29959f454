// What the DNS probe costs: the length of an uptime cycle without the probe, with resolvers
// that answer and with one that stays silent; the time of a probe round on its own; and the
// bytes one query and its answer move (and so an hour at the default interval). The
// resolvers are the tests' DNS responder on loopback addresses; the echoes are simulated
// (6 targets, 5 ms each), so that only the probe differs between the rows. Prints one table;
// exit status 1 when answering resolvers make the median cycle longer by 2 ms or more.
//
//   bench_DnsProbe [--cycles N]     (N cycles per row with answering resolvers; default 100)

#include "Core.DB.h"
#include "Core.DnsProbe.h"
#include "Core.Uptime.h"
#include "DnsResponder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

using namespace std::chrono;

namespace {

constexpr int EchoMs = 5;
const std::vector<std::string> Targets = {"127.0.0.1", "127.0.0.2", "127.0.0.3",
                                          "::1",       "::2",       "::3"};

class TSleepingPinger : public IUptimePinger {
public:
  bool Ping(const TUptimeTarget &, uint32_t, uint32_t &RoundTrip) override {
    std::this_thread::sleep_for(milliseconds(EchoMs));
    RoundTrip = EchoMs;
    return true;
  }
};

// The system clock, but no wait between cycles: they run back to back.
class TBackToBackClock : public IUptimeClock {
public:
  system_clock::time_point Now() override { return system_clock::now(); }
  int64_t SteadyMs() override {
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t) override {
    return Shutdown.WaitFor(milliseconds(0)) == TWaitResult::wrSignaled;
  }
};

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty())
    return 0;
  std::sort(Values.begin(), Values.end());
  const auto Rank = static_cast<size_t>(P / 100 * static_cast<double>(Values.size() - 1) + 0.5);
  return Values[std::min(Rank, Values.size() - 1)];
}

// The work of each of Count cycles of a monitor with Probe (null: none), in ms: the time
// from one cycle's start to the next one's, as they run back to back.
std::vector<double> CycleLengths(TDatabase &Db, std::shared_ptr<IDnsProbe> Probe, int Count) {
  std::mutex Lock;
  std::vector<double> Lengths;
  std::optional<system_clock::time_point> Previous;
  TUptimeOptions Options;
  Options.Targets = Targets;
  Options.Dns = std::move(Probe);
  Options.Sink.PathCycle = [&](const TPathCycle &Cycle) {
    std::lock_guard Guard(Lock);
    if (Previous && static_cast<int>(Lengths.size()) < Count)
      Lengths.push_back(duration<double, std::milli>(Cycle.Began - *Previous).count());
    Previous = Cycle.Began;
  };
  {
    TUptimeMonitor Monitor(Db, std::move(Options), std::make_unique<TSleepingPinger>(),
                           std::make_unique<TBackToBackClock>());
    while (Monitor.Cycles() <= Count)
      std::this_thread::sleep_for(milliseconds(10));
  }
  return Lengths;
}

std::unique_ptr<TDnsResponder> NewResponder(std::mt19937 &Random, int Port) {
  std::uniform_int_distribution<int> Byte(1, 254);
  for (int Attempt = 0;; ++Attempt) {
    try {
      return std::make_unique<TDnsResponder>(
          "127.55." + std::to_string(Byte(Random)) + "." + std::to_string(Byte(Random)), Port);
    } catch (const std::system_error &) {
      if (Attempt == 20)
        throw;
    }
  }
}

} // namespace

int main(int Argc, char **Argv) {
  int Cycles = 100;
  for (int I = 1; I + 1 < Argc; ++I)
    if (std::strcmp(Argv[I], "--cycles") == 0)
      Cycles = std::max(5, std::atoi(Argv[I + 1]));
  const std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("vtr-bench-dns-" + std::to_string(::getpid()));
  std::mt19937 Random{std::random_device{}()};
  std::vector<std::unique_ptr<TDnsResponder>> Servers;
  Servers.push_back(NewResponder(Random, 0));
  for (int I = 0; I < 2; ++I)
    Servers.push_back(NewResponder(Random, Servers[0]->Port()));
  std::string Answering;
  for (const auto &Server : Servers)
    Answering += "nameserver " + Server->Address() + "\n";
  // Two of them and a silent one (the probe asks three at most, as the system does).
  auto Silent = NewResponder(Random, Servers[0]->Port());
  Silent->SetMode(TDnsResponder::TMode::Silent);
  const std::string WithSilent = "nameserver " + Servers[0]->Address() + "\nnameserver " +
                                 Servers[1]->Address() + "\nnameserver " + Silent->Address() + "\n";
  std::filesystem::create_directories(Dir);
  auto Probe = [&](const std::string &Name, const std::string &Text) {
    const std::string Path = (Dir / Name).string();
    FILE *File = std::fopen(Path.c_str(), "w");
    std::fputs(Text.c_str(), File);
    std::fclose(File);
    TDnsProbeOptions Options;
    Options.ResolvConf = Path;
    Options.Domain = "example.com";
    Options.Port = static_cast<uint16_t>(Servers[0]->Port());
    return std::make_shared<TDnsProbe>(Options);
  };
  int Status = 0;
  {
    TDatabase Db(Dir.string());
    const std::vector<double> Off = CycleLengths(Db, nullptr, Cycles);
    const std::vector<double> On = CycleLengths(Db, Probe("answering.conf", Answering), Cycles);
    // A silent resolver costs its whole time-out, a second a cycle: a few cycles suffice.
    const std::vector<double> Slow = CycleLengths(Db, Probe("silent.conf", WithSilent), 5);

    std::vector<double> Rounds;
    auto Alone = Probe("round.conf", Answering);
    for (int I = 0; I < 200; ++I) {
      const auto Begun = steady_clock::now();
      Alone->Start();
      Alone->Collect();
      Rounds.push_back(duration<double, std::micro>(steady_clock::now() - Begun).count());
    }
    int64_t Queries = 0, In = 0, Out = 0;
    for (const auto &Server : Servers) {
      Queries += static_cast<int64_t>(Server->Names().size());
      In += Server->BytesReceived();
      Out += Server->BytesSent();
    }
    constexpr int UdpIpv4Header = 28;
    const double QueryBytes =
        static_cast<double>(In) / static_cast<double>(Queries) + UdpIpv4Header;
    const double AnswerBytes =
        static_cast<double>(Out) / static_cast<double>(Queries) + UdpIpv4Header;
    const double HourBytes = 360 * (QueryBytes + AnswerBytes); // 10 s interval

    std::printf("| measure | median | p95 |\n|---|---|---|\n");
    std::printf("| cycle, 6 echoes of %d ms, no probe (%d cycles) | %.1f ms | %.1f ms |\n", EchoMs,
                Cycles, Percentile(Off, 50), Percentile(Off, 95));
    std::printf("| cycle, probe of 3 answering resolvers | %.1f ms | %.1f ms |\n",
                Percentile(On, 50), Percentile(On, 95));
    std::printf("| cycle, probe of 2 answering and 1 silent resolver (5 cycles) | %.1f ms | "
                "%.1f ms |\n",
                Percentile(Slow, 50), Percentile(Slow, 95));
    std::printf("| probe round alone, 3 answering resolvers (200 rounds) | %.0f us | %.0f us |\n",
                Percentile(Rounds, 50), Percentile(Rounds, 95));
    std::printf("| bytes per query / answer (UDP over IPv4, responder's A record) | %.0f / %.0f "
                "| |\n",
                QueryBytes, AnswerBytes);
    std::printf("| bytes an hour per resolver at the 10 s interval | %.0f | |\n", HourBytes);
    if (Percentile(On, 50) - Percentile(Off, 50) >= 2) {
      std::printf("FAIL: answering resolvers made the median cycle longer by %.1f ms\n",
                  Percentile(On, 50) - Percentile(Off, 50));
      Status = 1;
    }
  }
  std::filesystem::remove_all(Dir);
  return Status;
}
