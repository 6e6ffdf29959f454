// Latency under load for bench/loaded.sh, on a line with a deep queue: a client behind a
// router whose queue toward each side is tbf 50 Mbit/s with latency 300 ms, a far
// namespace holding the speed-test server and an echo responder (3 ms).
//
//   bench_Core_Speed_Loaded RUNS [SAMPLE_MS]
//
// 1. One speed test with the latency probes while `ping -i 0.1` runs beside it in the
//    client: the medians of the loaded echoes of each direction's counted transfer against
//    the medians of ping's answers in the same transfer's time window.
// 2. RUNS speed tests without the probes and RUNS with them, taking turns: the cost of
//    measuring in throughput (medians of the tests' average speeds).
#include "Core.Speed.h"
#include "NetLab.h"
#include "SpeedServerProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr uint64_t RateBits = 50'000'000;
constexpr auto Queue = std::chrono::milliseconds(300);
constexpr int ResponderDelayMs = 3;

double WallSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return Now.tv_sec + Now.tv_nsec / 1e9;
}

double Median(std::vector<double> Values) {
  if (Values.empty())
    return 0;
  std::sort(Values.begin(), Values.end());
  size_t Mid = Values.size() / 2;
  return Values.size() % 2 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
}

// Real time, but no pause between the transfers of a series.
class TNoPauseClock : public TSystemSpeedClock {
public:
  bool Pause(TEvent &Shutdown, int64_t) override {
    return Shutdown.WaitFor(std::chrono::milliseconds(0)) == TWaitResult::wrSignaled;
  }
};

// The wall-clock window of every transfer, so that ping's answers can be matched to the
// transfer whose latency the agent counts (the last of each direction).
struct TWindow {
  bool Upload;
  double From, To;
};

class TWindowedTransfer : public TSpeedTransfer {
public:
  TWindowedTransfer(std::unique_ptr<TSpeedTransfer> Real, std::vector<TWindow> &Windows)
      : FReal(std::move(Real)), FWindows(Windows) {}
  void Upload(const std::string &Url, TNullStream &Body,
              const TTransferProgress &Progress) override {
    Record(true, [&] { FReal->Upload(Url, Body, Progress); });
  }
  void Download(const std::string &Url, TNullStream &Body,
                const TTransferProgress &Progress) override {
    Record(false, [&] { FReal->Download(Url, Body, Progress); });
  }
  int ConnectionSocket() const override { return FReal->ConnectionSocket(); }

private:
  template <class TPerform> void Record(bool Upload, TPerform Perform) {
    double From = WallSeconds();
    Perform();
    FWindows.push_back({Upload, From, WallSeconds()});
  }
  std::unique_ptr<TSpeedTransfer> FReal;
  std::vector<TWindow> &FWindows;
};

struct TOutcome {
  bool Ok = false;
  TSpeedItem Upload, Download;
  std::optional<TResponsiveness> Latency;
  std::vector<TWindow> Windows;
};

TOutcome RunTest(const std::string &Namespace, const std::string &Url, const std::string &Target,
                 bool Probes, int64_t SampleMs) {
  TNetNsScope In(Namespace);
  TOutcome Outcome;
  TSpeedTestOptions Options;
  Options.BaseUrl = Url;
  Options.Clock = std::make_shared<TNoPauseClock>();
  Options.SampleMs = SampleMs;
  Options.TransferFactory = [&Outcome](TEvent &Abort) {
    return std::make_unique<TWindowedTransfer>(std::make_unique<TCurlSpeedTransfer>("", &Abort),
                                               Outcome.Windows);
  };
  if (Probes) {
    TLatencyProbeOptions Probe;
    Probe.Targets = {Target};
    Options.Latency = std::make_shared<TLatencyProbe>(Probe);
  }
  TSpeedTest Test(Options);
  Test.OnSuccess = [&Outcome](TSpeedItem &Upload, TSpeedItem &Download) {
    Outcome.Upload = Upload;
    Outcome.Download = Download;
  };
  Test.Run();
  while (Test.FinishedRuns() == 0)
    usleep(20000);
  Outcome.Ok = Test.LastRunSucceeded();
  Outcome.Latency = Test.RunLatency();
  return Outcome;
}

// `ping -D -i 0.1` in a namespace, its output in a file; stopped and read by Answers().
class TPingBeside {
public:
  TPingBeside(const std::string &Namespace, const std::string &Target) {
    char Name[] = "/tmp/vtr-loaded-ping-XXXXXX";
    int Fd = mkstemp(Name);
    close(Fd);
    FPath = Name;
    std::vector<std::string> Argv = {"ip", "netns", "exec", Namespace, "ping",
                                     "-n", "-D",    "-i",   "0.1",     Target};
    std::vector<char *> Args;
    for (std::string &Arg : Argv)
      Args.push_back(Arg.data());
    Args.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, FPath.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&FPid, Args[0], &Actions, nullptr, Args.data(), environ) != 0)
      FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
  }
  ~TPingBeside() {
    Stop();
    unlink(FPath.c_str());
  }
  void Stop() {
    if (FPid > 0) {
      kill(FPid, SIGINT);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
  }
  // (wall-clock second of the answer, round trip in ms) of every answer.
  std::vector<std::pair<double, double>> Answers() {
    Stop();
    std::vector<std::pair<double, double>> Result;
    std::ifstream In(FPath);
    const std::regex Line(R"(^\[([0-9.]+)\].*time=([0-9.]+) ms)");
    for (std::string Text; std::getline(In, Text);)
      if (std::smatch Match; std::regex_search(Text, Match, Line))
        Result.emplace_back(std::stod(Match[1]), std::stod(Match[2]));
    return Result;
  }

private:
  pid_t FPid = -1;
  std::string FPath;
};

struct TLine {
  TNetLab Lab;
  std::string Client, Router, Far, Target;
  std::unique_ptr<TIcmpResponder> Responder;
  std::unique_ptr<TSpeedServerProcess> Server;

  TLine() {
    Client = Lab.AddNamespace("ldc");
    Router = Lab.AddNamespace("ldr");
    Far = Lab.AddNamespace("lds");
    TVethLink Near = Lab.Connect(Client, Router);
    TVethLink Line = Lab.Connect(Router, Far);
    Lab.Sysctl(Router, "net.ipv4.ip_forward", "1");
    Lab.Exec(Client, {"ip", "route", "add", Line.AddressB4 + "/32", "via", Near.AddressB4});
    Lab.Exec(Far, {"ip", "route", "add", Near.AddressA4 + "/32", "via", Line.AddressA4});
    // The queue sits on the router, as in a modem; a host keeps its own queue short.
    Lab.ShapeTbf(Router, Line.DeviceA, RateBits, 0, Queue); // upload
    Lab.ShapeTbf(Router, Near.DeviceB, RateBits, 0, Queue); // download
    // Loss-based congestion control fills the queue it is given, as most hosts do.
    for (const std::string &Namespace : {Client, Far})
      Lab.Sysctl(Namespace, "net.ipv4.tcp_congestion_control", "reno");
    Target = Line.AddressB4;
    Responder = std::make_unique<TIcmpResponder>(Far);
    Responder->SetDefault(TIcmpAction::Reply(ResponderDelayMs));
    Server = std::make_unique<TSpeedServerProcess>(TSpeedServerProcess::TProtocol::Http,
                                                   Line.AddressB4, Far);
  }
};

// The last window of a direction: the transfer whose latency and speed count.
const TWindow *CountedWindow(const std::vector<TWindow> &Windows, bool Upload) {
  const TWindow *Last = nullptr;
  for (const TWindow &W : Windows)
    if (W.Upload == Upload)
      Last = &W;
  return Last;
}

bool CompareWithPing(TLine &Line, int64_t SampleMs) {
  TPingBeside Ping(Line.Client, Line.Target);
  usleep(300000);
  TOutcome Outcome = RunTest(Line.Client, Line.Server->BaseUrl(), Line.Target, true, SampleMs);
  auto Answers = Ping.Answers();
  if (!Outcome.Ok || !Outcome.Latency) {
    std::printf("the speed test failed\n");
    return false;
  }
  bool Pass = true;
  std::printf("%-9s | %7s %7s | %7s %7s | %8s %8s | %4s\n", "direction", "agent", "samples", "ping",
              "answers", "diff ms", "diff %", "pass");
  for (bool Upload : {false, true}) {
    const TWindow *Window = CountedWindow(Outcome.Windows, Upload);
    std::vector<double> Beside;
    for (const auto &[At, Ms] : Answers)
      if (Window && At >= Window->From && At <= Window->To)
        Beside.push_back(Ms);
    const TLatencySpread &Agent =
        Upload ? Outcome.Latency->Upload.Icmp : Outcome.Latency->Download.Icmp;
    double PingMedian = Median(Beside);
    double Diff = Agent.P50 - PingMedian;
    double Percent = PingMedian > 0 ? Diff / PingMedian * 100 : 0;
    bool Ok =
        !Beside.empty() && Agent.Samples > 0 && (std::abs(Diff) <= 2 || std::abs(Percent) <= 5);
    Pass = Pass && Ok;
    std::printf("%-9s | %7.1f %7d | %7.1f %7zu | %+8.1f %+7.1f%% | %4s\n",
                Upload ? "upload" : "download", Agent.P50, Agent.Samples, PingMedian, Beside.size(),
                Diff, Percent, Ok ? "yes" : "NO");
  }
  const TResponsiveness &R = *Outcome.Latency;
  std::printf("idle %.1f ms; loaded p90 download %.1f ms, upload %.1f ms (connection %.1f / "
              "%.1f ms); %d RPM; grade %s\n",
              R.Idle.value_or(0), R.Download.Icmp.P90, R.Upload.Icmp.P90, R.Download.Tcp.P90,
              R.Upload.Tcp.P90, R.Rpm, LatencyGrade(R).c_str());
  return Pass;
}

bool ThroughputCost(TLine &Line, int Runs, int64_t SampleMs) {
  std::vector<double> Down[2], Up[2]; // [0] without probes, [1] with
  for (int Run = 0; Run < Runs; ++Run)
    for (bool Probes : {false, true}) {
      TOutcome Outcome =
          RunTest(Line.Client, Line.Server->BaseUrl(), Line.Target, Probes, SampleMs);
      if (!Outcome.Ok) {
        std::printf("run %d %s probes failed\n", Run + 1, Probes ? "with" : "without");
        continue;
      }
      Down[Probes].push_back(Outcome.Download.Avg * 8 / 1e6);
      Up[Probes].push_back(Outcome.Upload.Avg * 8 / 1e6);
      std::printf("run %d %-8s probes: download %.2f Mbit/s, upload %.2f Mbit/s\n", Run + 1,
                  Probes ? "with" : "without", Down[Probes].back(), Up[Probes].back());
      std::fflush(stdout);
    }
  bool Pass = true;
  std::printf("%-9s | %9s %9s | %8s | %4s\n", "median", "without", "with", "cost %", "pass");
  for (bool Upload : {false, true}) {
    const auto &Values = Upload ? Up : Down;
    double Without = Median(Values[0]), With = Median(Values[1]);
    double Cost = Without > 0 ? (Without - With) / Without * 100 : 100;
    bool Ok = !Values[0].empty() && !Values[1].empty() && Cost <= 1;
    Pass = Pass && Ok;
    std::printf("%-9s | %9.2f %9.2f | %+8.2f | %4s\n", Upload ? "upload" : "download", Without,
                With, Cost, Ok ? "yes" : "NO");
  }
  return Pass;
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RUNS [SAMPLE_MS]\n", argv[0]);
    return 2;
  }
  if (!TNetLab::Available()) {
    std::printf("latency under load skipped: needs root and network namespaces\n");
    return 0;
  }
  const int Runs = std::stoi(argv[1]);
  const int64_t SampleMs = argc > 2 ? std::stoll(argv[2]) : 10000;
  try {
    TLine Line;
    std::printf("Deep queue: tbf 50 Mbit/s latency 300 ms on the router, echo target %d ms.\n",
                ResponderDelayMs);
    std::printf("\nLoaded echoes, median of the counted transfer: the agent's probes against "
                "`ping -i 0.1` beside them (pass: within 5 %% or 2 ms)\n");
    bool Accurate = CompareWithPing(Line, SampleMs);
    std::printf("\nThroughput with and without the probes, %d runs each (pass: cost at most 1 "
                "%%)\n",
                Runs);
    bool Cheap = ThroughputCost(Line, Runs, SampleMs);
    return Accurate && Cheap ? 0 : 1;
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
}
