// Speed-test measurements for bench/speed.sh.
//
//   bench_Core_Speed lab MBIT RUNS [https]   speed tests and iperf3 over a veth pair between
//                                            two network namespaces shaped with tbf (root)
//   bench_Core_Speed loopback BYTES REPEATS  HTTPS download through the speed test's client
//                                            and by curl from one vtr-speedserver; memory
//                                            of a full-size upload and download
//   bench_Core_Speed run URL [CA_FILE]       one full speed test, transfers traced on stderr
//   bench_Core_Speed get|put|curl URL BYTES [CA_FILE]
//                                            one transfer; prints wall and CPU seconds and
//                                            peak resident memory of this process
#include "Core.Speed.h"
#include "NetLab.h"
#include "SpeedServerProcess.h"

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Measures the speed test's client in four ways: one traced test, one bare transfer, a loopback
// comparison with curl, and repeated tests over a shaped link. The loopback mode starts this same
// program again as a child for each of its own transfers, so time, CPU and peak memory are charged
// to a fresh process and can be set beside those of curl. The shaped mode runs the whole test
// inside a network namespace and compares the rates it reports with the payload rate the link can
// carry. The exit status tells the caller whether the limits were kept.
extern char **environ;

namespace {
// CPU times come as whole seconds plus microseconds: 1 s and 500000 us give 1.5.
double Seconds(const timeval &Value) {
  return Value.tv_sec + Value.tv_usec / 1e6;
}

// The monotonic clock is not moved when the system time is set, so differences between two calls
// are real durations.
double MonotonicSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return Now.tv_sec + Now.tv_nsec / 1e9;
}

// Logs every transfer of the series to stderr, for a look at what a run did.
class TTracedTransfer : public TSpeedTransfer {
public:
  // Takes ownership of the wrapped transfer, which does the actual work and lives as long as the
  // wrapper.
  explicit TTracedTransfer(std::unique_ptr<TSpeedTransfer> Real) : FReal(std::move(Real)) {}
  void Upload(const std::string &Url, TNullStream &Body,
              const TTransferProgress &Progress) override {
    Trace("upload", Body, [&] { FReal->Upload(Url, Body, Progress); });
  }
  void Download(const std::string &Url, TNullStream &Body,
                const TTransferProgress &Progress) override {
    Trace("download", Body, [&] { FReal->Download(Url, Body, Progress); });
  }

private:
  // Both directions share this timing wrapper; the transfer itself comes in as a callable, so the
  // progress callback reaches the real transfer unchanged.
  template <class TPerform> void Trace(const char *What, TNullStream &Body, TPerform Perform) {
    double Start = MonotonicSeconds();
    try {
      Perform();
    } catch (const std::exception &E) {
      std::fprintf(stderr, "  %s %lld bytes failed after %.3f s: %s\n", What,
                   static_cast<long long>(Body.Size()), MonotonicSeconds() - Start, E.what());
      // The failure is only logged here. Rethrowing lets the speed test see the same exception it
      // would get without the tracing.
      throw;
    }
    std::fprintf(stderr, "  %s %lld bytes in %.3f s\n", What, static_cast<long long>(Body.Size()),
                 MonotonicSeconds() - Start);
  }
  std::unique_ptr<TSpeedTransfer> FReal;
};

int RunTest(const std::string &Url, const std::string &CaFile) {
  TSpeedTestOptions Options;
  Options.BaseUrl = Url;
  Options.CaFile = CaFile;
  // The lambda holds its own copy of CaFile, so it does not depend on the parameter's lifetime.
  // The abort event is handed through to the real transfer, which the tracer wraps.
  Options.TransferFactory = [CaFile](TEvent &Abort) -> std::unique_ptr<TSpeedTransfer> {
    return std::make_unique<TTracedTransfer>(std::make_unique<TCurlSpeedTransfer>(CaFile, &Abort));
  };
  // Declared before Test because its success callback writes to them by reference; being destroyed
  // in reverse order, they outlive it.
  TSpeedItem Upload, Download;
  TSpeedTest Test(Options);
  Test.OnSuccess = [&](TSpeedItem &U, TSpeedItem &D) {
    Upload = U;
    Download = D;
  };
  Test.Run();
  // Run's result is awaited by polling the count of finished runs every 20 ms, so the values are
  // printed only after the run has ended, whether it succeeded or not.
  while (Test.FinishedRuns() == 0)
    usleep(20000);
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  std::printf("ok=%d up_avg=%lld up_max=%lld down_avg=%lld down_max=%lld maxrss_kib=%ld\n",
              Test.LastRunSucceeded() ? 1 : 0, static_cast<long long>(Upload.Avg),
              static_cast<long long>(Upload.Max), static_cast<long long>(Download.Avg),
              static_cast<long long>(Download.Max), Usage.ru_maxrss);
  return Test.LastRunSucceeded() ? 0 : 1;
}

// One transfer through the speed test's client in this process.
int Transfer(TSpeedDirection Direction, const std::string &Url, int64_t Bytes,
             const std::string &CaFile) {
  TCurlSpeedTransfer Transfer(CaFile);
  TNullStream Body;
  Body.SetSize(Bytes);
  int64_t Last = 0;
  // Keeps only the latest count reported, which the return value below compares with the requested
  // size.
  TTransferProgress Progress = [&Last](int64_t Count) {
    Last = Count;
    return false;
  };
  double Start = MonotonicSeconds();
  std::string Target = BuildSpeedUrl(Url, Direction, MillisecondsSinceBoot(), Bytes);
  if (Direction == TSpeedDirection::sdUpload)
    Transfer.Upload(Target, Body, Progress);
  else
    Transfer.Download(Target, Body, Progress);
  double Wall = MonotonicSeconds() - Start;
  // Covers the whole process since its start, not just the transfer: program startup and the TLS
  // handshake are in the CPU time. This matches what RunChild reads for a curl child.
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  std::printf("bytes=%lld wall=%.4f cpu=%.4f maxrss_kib=%ld\n", static_cast<long long>(Last), Wall,
              Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime), Usage.ru_maxrss);
  // The exit status carries the verdict to RunChild: a transfer whose last reported count differs
  // from Bytes counts as failed even if nothing was thrown.
  return Last == Bytes ? 0 : 1;
}

// The defaults describe a child that could not be started: not Ok and all figures zero.
struct TChildRun {
  bool Ok = false;
  double Wall = 0, Cpu = 0;
  long MaxRssKiB = 0;
};

// Runs Argv as a child; wall time, its CPU time and its peak resident memory.
TChildRun RunChild(const std::vector<std::string> &Argv, bool Quiet = true) {
  // posix_spawnp wants an array of non-const pointers ended by a null. The pointers refer to the
  // strings in Argv, which stay alive through the call.
  std::vector<char *> Args;
  for (const std::string &Arg : Argv)
    Args.push_back(const_cast<char *>(Arg.c_str()));
  Args.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // Only standard output is dropped; error messages of the child still reach the terminal.
  if (Quiet)
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  TChildRun Result;
  double Start = MonotonicSeconds();
  pid_t Pid = -1;
  // Searches PATH for names without a slash, so plain "curl" works as well as the absolute path
  // from SelfPath.
  if (posix_spawnp(&Pid, Args[0], &Actions, nullptr, Args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&Actions);
    return Result;
  }
  posix_spawn_file_actions_destroy(&Actions);
  int Status = 0;
  rusage Usage{};
  // wait4 returns the usage of just this child. RUSAGE_CHILDREN would add up the CPU time of all
  // children waited for and keep the largest peak memory among them.
  wait4(Pid, &Status, 0, &Usage);
  Result.Wall = MonotonicSeconds() - Start;
  Result.Cpu = Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
  Result.MaxRssKiB = Usage.ru_maxrss;
  // A child ended by a signal has no exit code, so WIFEXITED is checked before the code is read.
  Result.Ok = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  return Result;
}

std::string SelfPath() {
  char Path[4096];
  // readlink writes no terminating null, so the string is built from the returned length. A
  // failure gives an empty string.
  ssize_t Length = readlink("/proc/self/exe", Path, sizeof Path - 1);
  return Length > 0 ? std::string(Path, static_cast<size_t>(Length)) : std::string();
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: 1, 2, 3, 4 gives index 2, which is 3.
double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values.empty() ? 0 : Values[Values.size() / 2];
}

// Unshaped loopback HTTPS: the speed test's client against curl on the same server.
int Loopback(int64_t Bytes, int Repeats) {
  TSpeedServerProcess Server(TSpeedServerProcess::TProtocol::Https);
  std::string Self = SelfPath();
  std::string Url = BuildSpeedUrl(Server.BaseUrl(), TSpeedDirection::sdDownload, 0, Bytes);
  std::vector<double> OwnRate, CurlRate, OwnCpu, CurlCpu;
  long OwnRss = 0, UploadRss = 0;
  bool Ok = true;
  for (int I = 0; I < Repeats; ++I) {
    // Alternate, so that a busy moment of the machine hits both alike.
    TChildRun Own =
        RunChild({Self, "get", Server.BaseUrl(), std::to_string(Bytes), Server.CaFile()});
    TChildRun Curl = RunChild({"curl", "-sS", "-o", "/dev/null", "--cacert", Server.CaFile(), Url});
    // One failed child in any round fails the whole comparison, whatever the medians say.
    Ok = Ok && Own.Ok && Curl.Ok;
    OwnRate.push_back(Bytes / Own.Wall);
    CurlRate.push_back(Bytes / Curl.Wall);
    // CPU nanoseconds per byte: 0.5 s for 500000000 bytes is 1 ns. Dividing by the size makes runs
    // of different lengths comparable.
    OwnCpu.push_back(Own.Cpu / Bytes * 1e9);
    CurlCpu.push_back(Curl.Cpu / Bytes * 1e9);
    // Memory is judged by the worst download, not by the median, since the limit is an upper
    // bound.
    OwnRss = std::max(OwnRss, Own.MaxRssKiB);
  }
  TChildRun Upload =
      RunChild({Self, "put", Server.BaseUrl(), std::to_string(Bytes), Server.CaFile()});
  Ok = Ok && Upload.Ok;
  UploadRss = Upload.MaxRssKiB;

  double RateRatio = Median(OwnRate) / Median(CurlRate);
  // The client may be up to a tenth slower than curl: 9 Gb/s against 10 Gb/s is 0.90 and still
  // passes.
  bool RatePass = RateRatio >= 0.90;
  bool CpuPass = Median(OwnCpu) <= Median(CurlCpu) * 1.0;
  // Linux reports peak memory in KiB, so the limit of 32 * 1024 is 32 MiB; it applies to uploads
  // and downloads alike.
  bool RssPass = std::max(OwnRss, UploadRss) < 32 * 1024;
  std::printf("%-34s %14s %14s %10s %6s\n", "loopback HTTPS, 500 MiB", "vantor", "curl", "ratio",
              "pass");
  std::printf("%-34s %12.0f Mb %12.0f Mb %9.1f%% %6s\n", "download throughput (median)",
              Median(OwnRate) * 8 / 1e6, Median(CurlRate) * 8 / 1e6, RateRatio * 100,
              RatePass ? "yes" : "NO");
  std::printf("%-34s %11.3f ns %11.3f ns %9.1f%% %6s\n", "CPU per byte (median)", Median(OwnCpu),
              Median(CurlCpu), Median(OwnCpu) / Median(CurlCpu) * 100, CpuPass ? "yes" : "NO");
  std::printf("%-34s %10ld KiB %14s %10s %6s\n", "peak RSS of a download (< 32 MiB)", OwnRss, "",
              "", OwnRss < 32 * 1024 ? "yes" : "NO");
  std::printf("%-34s %10ld KiB %14s %10s %6s\n", "peak RSS of an upload (< 32 MiB)", UploadRss, "",
              "", UploadRss < 32 * 1024 ? "yes" : "NO");
  return Ok && RatePass && CpuPass && RssPass ? 0 : 1;
}

// iperf3 single stream from namespace Client to Server for Seconds; bit/s received.
double Iperf(TNetLab &Lab, const TVethLink &Link, bool Reverse, int Seconds) {
  std::vector<std::string> Argv = {"iperf3", "-c", Link.AddressB4, "-t", std::to_string(Seconds),
                                   "-J"};
  // With -R the server sends and the client receives, which measures the download direction over
  // the same connection setup.
  if (Reverse)
    Argv.push_back("-R");
  try {
    auto Json = nlohmann::json::parse(Lab.Exec(Link.NamespaceA, Argv));
    // The receiver's figure leaves out data that was sent but never arrived. A missing field
    // becomes a JSON null, whose conversion to double throws and ends in the handler below.
    return Json["end"]["sum_received"]["bits_per_second"].get<double>();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "iperf3: %s\n", E.what());
    // A zero shows up in the final table as a deviation of -100 %; it does not change the verdict
    // of the lab.
    return 0;
  }
}

struct TRunOutcome {
  bool Ok = false;
  TSpeedItem Upload, Download;
};

TRunOutcome
RunInNamespace(const std::string &Namespace, const std::string &Url, const std::string &CaFile,
               TCurlSpeedTransfer::TUploadCount UploadCount = TCurlSpeedTransfer::ucAcknowledged) {
  // Entered before the test is created and, as the first local, left last, so the test is set up,
  // run and destroyed within the namespace.
  TNetNsScope In(Namespace);
  TSpeedTestOptions Options;
  Options.BaseUrl = Url;
  Options.CaFile = CaFile;
  Options.TransferFactory = [CaFile, UploadCount](TEvent &Abort) {
    return std::make_unique<TCurlSpeedTransfer>(CaFile, &Abort, UploadCount);
  };
  TRunOutcome Outcome;
  TSpeedTest Test(Options);
  // Runs only on success; after a failed run the outcome keeps its default items and Ok is false.
  Test.OnSuccess = [&Outcome](TSpeedItem &Upload, TSpeedItem &Download) {
    Outcome.Upload = Upload;
    Outcome.Download = Download;
  };
  Test.Run();
  while (Test.FinishedRuns() == 0)
    usleep(20000);
  Outcome.Ok = Test.LastRunSucceeded();
  return Outcome;
}

// Signed percentage: 98 against an expected 100 gives -2, 103 gives +3.
double Deviation(int64_t Value, double Expected) {
  return (Value - Expected) / Expected * 100;
}

// Speed tests over a veth pair shaped with tbf in both directions.
int Lab(uint64_t RateMbit, int Runs, bool Https) {
  if (!TNetLab::Available()) {
    std::printf("lab at %llu Mbit/s skipped: needs root and network namespaces\n",
                static_cast<unsigned long long>(RateMbit));
    // A skipped lab counts as success, so a machine without root does not fail the caller.
    return 0;
  }
  TNetLab Lab;
  TVethLink Link = Lab.Connect(Lab.AddNamespace("spdc"), Lab.AddNamespace("spds"));
  const uint64_t RateBits = RateMbit * 1000000;
  // A queue of 300 ms, like the buffers of a typical access link. With the 50 ms
  // default, BBR (this machine's congestion control) loses thousands of segments per
  // transfer against the token bucket, and every loss holds the in-order byte stream
  // back and releases it in one lump: a second that counts more than the link carried.
  const auto Queue = std::chrono::milliseconds(300);
  // tbf limits only what leaves a device, so each end needs its own: the client's side shapes
  // uploads, the server's side downloads.
  Lab.ShapeTbf(Link.NamespaceA, Link.DeviceA, RateBits, 0, Queue);
  Lab.ShapeTbf(Link.NamespaceB, Link.DeviceB, RateBits, 0, Queue);
  TSpeedServerProcess Server(Https ? TSpeedServerProcess::TProtocol::Https
                                   : TSpeedServerProcess::TProtocol::Http,
                             Link.AddressB4, Link.NamespaceB);
  // Goodput of full-size TCP segments with timestamps in Ethernet frames.
  const double Expected = RateBits / 8.0 * 1448 / 1514;

  std::vector<std::string> IperfServer = {"ip", "netns", "exec", Link.NamespaceB, "iperf3", "-s"};
  pid_t IperfPid = -1;
  {
    // Same argument array as in RunChild, but the server must keep running in the background, so
    // it is spawned here without waiting.
    std::vector<char *> Args;
    for (const std::string &Arg : IperfServer)
      Args.push_back(const_cast<char *>(Arg.c_str()));
    Args.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&IperfPid, Args[0], &Actions, nullptr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    // Gives iperf3 time to start listening; a client that connects earlier is refused and its
    // measurement becomes 0.
    usleep(300000);
  }
  double IperfUp = Iperf(Lab, Link, false, 10);
  double IperfDown = Iperf(Lab, Link, true, 10);
  // A pid of -1 must never reach kill, which would then signal every process this user may signal.
  // The wait afterwards reaps the server, so no zombie remains.
  if (IperfPid > 0) {
    kill(IperfPid, SIGTERM);
    waitpid(IperfPid, nullptr, 0);
  }

  bool AllPass = true;
  std::printf("%5s %4s | %9s %9s %7s %7s | %9s %9s %7s %7s | %4s\n", "Mbit", "run", "up avg",
              "up max", "avg %", "max %", "down avg", "down max", "avg %", "max %", "pass");
  for (int Run = 1; Run <= Runs; ++Run) {
    TRunOutcome Outcome =
        RunInNamespace(Link.NamespaceA, Server.BaseUrl(), Https ? Server.CaFile() : "");
    double UpAvg = Deviation(Outcome.Upload.Avg, Expected);
    double UpMax = Deviation(Outcome.Upload.Max, Expected);
    double DownAvg = Deviation(Outcome.Download.Avg, Expected);
    double DownMax = Deviation(Outcome.Download.Max, Expected);
    // Averages must lie within 2 % on either side. The peak second is bounded only from above,
    // because a peak over the link's rate means bytes were counted in the wrong second.
    bool Pass =
        Outcome.Ok && std::abs(UpAvg) <= 2 && std::abs(DownAvg) <= 2 && UpMax <= 2 && DownMax <= 2;
    AllPass = AllPass && Pass;
    // Bytes per second to megabits per second: 12500000 becomes 100.
    auto Mbit = [](int64_t BytesPerSecond) { return BytesPerSecond * 8 / 1e6; };
    std::printf("%5llu %4d | %9.2f %9.2f %+7.2f %+7.2f | %9.2f %9.2f %+7.2f %+7.2f | %4s\n",
                static_cast<unsigned long long>(RateMbit), Run, Mbit(Outcome.Upload.Avg),
                Mbit(Outcome.Upload.Max), UpAvg, UpMax, Mbit(Outcome.Download.Avg),
                Mbit(Outcome.Download.Max), DownAvg, DownMax, Pass ? "yes" : "NO");
    std::fflush(stdout);
  }
  // The same test counting upload bytes when they are handed to the socket, as a
  // measurement without the acknowledged-bytes rule would.
  TRunOutcome Sent = RunInNamespace(Link.NamespaceA, Server.BaseUrl(), Https ? Server.CaFile() : "",
                                    TCurlSpeedTransfer::ucHandedToSocket);
  // This run is printed only for comparison and has no part in the result returned.
  std::printf("%5llu sent | %9.2f %9.2f %+7.2f %+7.2f |  (upload counted when handed to the "
              "socket, for comparison)\n",
              static_cast<unsigned long long>(RateMbit), Sent.Upload.Avg * 8 / 1e6,
              Sent.Upload.Max * 8 / 1e6, Deviation(Sent.Upload.Avg, Expected),
              Deviation(Sent.Upload.Max, Expected));
  // At 100 Mbit/s the expected payload rate is 12500000 * 1448 / 1514, about 11955086 bytes per
  // second, printed as 95.64.
  std::printf("%5llu  exp | %9.2f %9s %7s %7s | %9.2f\n", static_cast<unsigned long long>(RateMbit),
              Expected * 8 / 1e6, "", "", "", Expected * 8 / 1e6);
  // iperf3 reports bits per second, hence the division by 8 before comparing with Expected, which
  // is in bytes.
  std::printf("%5llu iperf| %9.2f %9s %+7.2f %7s | %9.2f %9s %+7.2f\n",
              static_cast<unsigned long long>(RateMbit), IperfUp / 1e6, "",
              (IperfUp / 8 - Expected) / Expected * 100, "", IperfDown / 1e6, "",
              (IperfDown / 8 - Expected) / Expected * 100);
  return AllPass ? 0 : 1;
}
} // namespace

int main(int argc, char **argv) {
  // Writing to a connection the peer has closed would otherwise end the process by signal;
  // ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> Args(argv + 1, argv + argc);
  auto Usage = [argv] {
    std::fprintf(stderr,
                 "usage: %s lab MBIT RUNS [https] | loopback BYTES REPEATS | run URL [CA] |"
                 " get|put URL BYTES [CA]\n",
                 argv[0]);
    // Wrong usage exits with 2, apart from 1 for a failed measurement or an exception.
    return 2;
  };
  if (Args.size() < 3)
    return Usage();
  // Numbers that cannot be parsed throw from std::stoi and its relatives, so they end in the
  // handler below with a message and status 1, as do errors thrown by a transfer.
  try {
    const std::string &Command = Args[0];
    if (Command == "lab")
      return Lab(std::stoull(Args[1]), std::stoi(Args[2]), Args.size() > 3 && Args[3] == "https");
    if (Command == "loopback")
      return Loopback(std::stoll(Args[1]), std::stoi(Args[2]));
    if (Command == "run")
      return RunTest(Args[1], Args.size() > 2 ? Args[2] : "");
    if (Args.size() < 3)
      return Usage();
    std::string CaFile = Args.size() > 3 ? Args[3] : "";
    if (Command == "get")
      return Transfer(TSpeedDirection::sdDownload, Args[1], std::stoll(Args[2]), CaFile);
    if (Command == "put")
      return Transfer(TSpeedDirection::sdUpload, Args[1], std::stoll(Args[2]), CaFile);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  // Reached when the first argument matches none of the commands above.
  return Usage();
}
