// Command protocol under load, against the real command server on loopback:
//   period: a year of data at the default intervals; latency of XmlGetPeriodData
//           for a month and XmlGetPeriodInfo for the year over one keep-alive
//           connection.
//   status: N consoles, each on its own keep-alive connection, polling
//           XmlGetStatus R times a second for S seconds; errors, latency, and how
//           late the uptime monitor's cycles (pinging 127.0.0.1) start meanwhile.
//   rate:   the same consoles as fast as they can, against the command server
//           and against a minimal server of the same library with a fixed body.
//   list:   a client reading an answer with a list of 99 000 items (as many as the
//           limit of elements allows), item by item as vtrctl and the console do.
//
// Usage: bench_Protocol [--consoles N] [--rate R] [--seconds S] [--rate-seconds T]

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "Core.Alerts.h"
#include "Core.Command.Server.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"

#include <curl/curl.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// The benchmark's database, settings and uptime monitor (null while none runs).
std::unique_ptr<TDatabase> Database;
std::unique_ptr<TSettings> Settings;
TUptimeMonitor *UptimeMonitor = nullptr;

const char *const Password = "bench";

struct TOptions {
  int Consoles = 64;
  int Rate = 10;
  int Seconds = 60;
  int RateSeconds = 10;
};

size_t Collect(char *Data, size_t Size, size_t Count, void *Target) {
  static_cast<std::string *>(Target)->append(Data, Size * Count);
  return Size * Count;
}

// One console: a libcurl handle that keeps its connection.
class TConsole {
public:
  explicit TConsole(int Port) : FCurl(curl_easy_init()) {
    FUrl = "http://127.0.0.1:" + std::to_string(Port) + "/";
    curl_easy_setopt(FCurl, CURLOPT_URL, FUrl.c_str());
    curl_easy_setopt(FCurl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(FCurl, CURLOPT_USERNAME, LoginUserName);
    curl_easy_setopt(FCurl, CURLOPT_PASSWORD, Password);
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &FBody);
    curl_easy_setopt(FCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, 10000L);
  }
  ~TConsole() { curl_easy_cleanup(FCurl); }

  // True for a 200 answer whose document says the command succeeded.
  bool Post(const std::string &Request) {
    FBody.clear();
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, Request.data());
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE, long(Request.size()));
    if (curl_easy_perform(FCurl) != CURLE_OK)
      return false;
    long Status = 0;
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &Status);
    if (Status != 200)
      return false;
    // The trailer ends every answer, so it is looked for from the end; reading the
    // whole document is the console's cost, not the server's.
    if (FBody.rfind("<command>") == std::string::npos)
      return true; // the fixed body of the reference server
    static const std::string Succeeded = "<status><value>1</value><message/></status></root>";
    return FBody.size() >= Succeeded.size() &&
           FBody.compare(FBody.size() - Succeeded.size(), Succeeded.size(), Succeeded) == 0;
  }
  size_t AnswerSize() const { return FBody.size(); }

private:
  CURL *FCurl;
  std::string FUrl;
  std::string FBody;
};

std::string Request(TXMLCommand Command, const std::string &DateLo = "",
                    const std::string &DateHi = "") {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.SetCommand(Command);
  if (!DateLo.empty()) {
    Writer.WriteString("date-lo", DateLo);
    Writer.WriteString("date-hi", DateHi);
  }
  Writer.Save();
  return Stream;
}

double TimePercentile(std::vector<double> Values, double P) {
  if (Values.empty())
    return 0;
  std::sort(Values.begin(), Values.end());
  size_t Index = std::min(Values.size() - 1, size_t(P / 100.0 * double(Values.size())));
  return Values[Index];
}

// CPU time of the whole process (server and client threads), in ms.
double ProcessCpuMs() {
  timespec Now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  return double(Now.tv_sec) * 1000.0 + double(Now.tv_nsec) / 1e6;
}

double MsSince(steady_clock::time_point Start) {
  return duration<double, std::milli>(steady_clock::now() - Start).count();
}

// A year of rows as the agent writes them by default: a speed test every 30
// minutes, one UPTIME row per hour (10 s pings: 360 cycles), a short outage
// every other day.
void FillYear() {
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  Database->ExecSQL("BEGIN");
  TDateTime Start = MakeDate(2025, 1, 1);
  {
    TSQLiteQuery Query(*Database, "INSERT INTO SPEED VALUES (?, ?, ?, ?, ?)");
    for (int I = 0; I < 365 * 48; ++I) {
      Database->SetParamAsDateTime(1, Start + I / 48.0);
      Database->SetParamAsInt(2, 12000000 + I % 977 * 1000);
      Database->SetParamAsInt(3, 2500000 + I % 313 * 100);
      Database->SetParamAsInt(4, 14000000 + I % 977 * 1000);
      Database->SetParamAsInt(5, 3000000 + I % 313 * 100);
      Database->Exec();
    }
    Query.Free();
  }
  {
    TSQLiteQuery Query(*Database,
                       "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, "
                       "PING_COUNT, DIFF_TOTAL, LOST_COUNT) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int Day = 0; Day < 365; ++Day)
      for (int Hour = 0; Hour < 24; ++Hour) {
        int Lost = (Day * 24 + Hour) % 17 == 0 ? 3 : 0;
        Database->SetParamAsDate(1, Start + Day);
        Database->SetParamAsInt(2, Hour);
        Database->SetParamAsInt(3, 8 + Hour % 5);
        Database->SetParamAsInt(4, (360 - Lost) * (12 + Hour % 7));
        Database->SetParamAsInt(5, 360 - Lost);
        Database->SetParamAsInt(6, (360 - Lost) * 2);
        Database->SetParamAsInt(7, Lost);
        Database->Exec();
      }
    Query.Free();
  }
  {
    TSQLiteQuery Query(*Database, "INSERT INTO DOWNTIME VALUES (?, ?, ?)");
    for (int Day = 0; Day < 365; Day += 2) {
      Database->SetParamAsDate(1, Start + Day);
      Database->SetParamAsTime(2, MakeTime(1 + Day % 22, Day % 60, 0));
      Database->SetParamAsInt(3, 30 + Day % 300);
      Database->Exec();
    }
    Query.Free();
  }
  Database->ExecSQL("COMMIT");
}

void MeasurePeriods(int Port) {
  struct {
    const char *Name;
    std::string Body;
    double TargetP99;
  } Cases[] = {
      {"XmlGetPeriodData (month)", Request(XmlGetPeriodData, "2025-06-01", "2025-06-30"), 5},
      {"XmlGetPeriodInfo (year)", Request(XmlGetPeriodInfo, "2025-01-01", "2025-12-31"), 20},
  };
  std::printf("%-26s %8s %8s %8s %9s %8s %10s %s\n", "period command", "requests", "p50 ms",
              "p99 ms", "max ms", "cpu ms", "answer B", "target p99");
  for (const auto &C : Cases) {
    TConsole Console(Port);
    std::vector<double> Times;
    bool Ok = true;
    double Cpu = ProcessCpuMs();
    for (int I = 0; I < 300; ++I) {
      auto Start = steady_clock::now();
      Ok = Console.Post(C.Body) && Ok;
      Times.push_back(MsSince(Start));
    }
    Cpu = (ProcessCpuMs() - Cpu) / double(Times.size());
    std::printf("%-26s %8zu %8.2f %8.2f %9.2f %8.2f %10zu < %.0f ms %s\n", C.Name, Times.size(),
                TimePercentile(Times, 50), TimePercentile(Times, 99), TimePercentile(Times, 100),
                Cpu, Console.AnswerSize(), C.TargetP99,
                !Ok                                       ? "ERRORS"
                : TimePercentile(Times, 99) < C.TargetP99 ? "met"
                                                          : "MISSED");
  }
}

// Reads a list of Count items the way vtrctl and the console read every list: select
// item K, read its values, back to the list. Returns the items read.
int ReadListItems(TCommandReader &Reader) {
  TXMLPushGuard List(Reader);
  Reader.SelectNode("downtime");
  int Read = 0;
  for (int K = 0, Count = Reader.ChildCount(); K < Count; ++K) {
    TXMLPushGuard Item(Reader);
    Reader.SelectChild(K);
    Read += Reader.ReadInteger("duration") >= 0;
  }
  return Read;
}

// The same walk as the reader did it before it kept its place: from the first child for
// every item, so that the whole list costs Count * Count / 2 steps.
int ReadListItemsFromTheStart(const std::string &Stream) {
  pugi::xml_document Document;
  Document.load_buffer(Stream.data(), Stream.size());
  const pugi::xml_node List = Document.document_element().child("downtime");
  int Count = 0;
  for (pugi::xml_node Child = List.first_child(); Child; Child = Child.next_sibling())
    ++Count;
  int Read = 0;
  for (int K = 0; K < Count; ++K) {
    pugi::xml_node Child = List.first_child();
    for (int I = 0; Child && I < K; ++I)
      Child = Child.next_sibling();
    Read += Child && !Child.child("duration");
  }
  return Read;
}

void MeasureLongList() {
  constexpr int Items = 99000;
  std::string Stream = "\xEF\xBB\xBF<root><downtime>";
  for (int K = 0; K < Items; ++K)
    Stream += "<d/>";
  Stream += "</downtime><command>XmlGetPeriodData</command><status><value>1</value>"
            "<message/></status></root>";
  std::vector<double> Loads, Walks;
  int Read = 0;
  for (int Run = 0; Run < 5; ++Run) {
    TCommandReader Reader(Stream);
    auto Start = steady_clock::now();
    Reader.Load();
    Loads.push_back(MsSince(Start));
    Start = steady_clock::now();
    Read = ReadListItems(Reader);
    Walks.push_back(MsSince(Start));
  }
  std::printf("\nlist of %d items (%zu B), best of 5: load %.1f ms, item by item %.1f ms, "
              "%d items read %s\n",
              Items, Stream.size(), TimePercentile(Loads, 0), TimePercentile(Walks, 0), Read,
              Read == Items ? "(all: met)" : "MISSED");
  // A fifth of the list keeps the reference short: the old walk grows with the square.
  std::string Fifth = "<root><downtime>";
  for (int K = 0; K < Items / 5; ++K)
    Fifth += "<d/>";
  Fifth += "</downtime></root>";
  const auto Start = steady_clock::now();
  const int Before = ReadListItemsFromTheStart(Fifth);
  const double BeforeMs = MsSince(Start);
  std::printf("  as the reader walked before (from the first child for every item): %d items "
              "%.0f ms, so about %.0f s for %d\n",
              Before, BeforeMs, BeforeMs * 25 / 1000, Items);
}

struct TLoadResult {
  long Requests = 0;
  long Errors = 0;
  double Seconds = 0;
  std::vector<double> Latencies;
};

// Consoles posting Body; paced at Rate per second each, or as fast as they can
// when Rate is 0.
TLoadResult RunConsoles(int Port, int Consoles, int Rate, int Seconds, const std::string &Body) {
  TLoadResult Result;
  std::mutex Mutex;
  std::atomic<bool> Go{false};
  std::vector<std::thread> Threads;
  auto Deadline = steady_clock::now() + seconds(Seconds) + milliseconds(500);
  for (int C = 0; C < Consoles; ++C)
    Threads.emplace_back([&, C] {
      TConsole Console(Port);
      std::vector<double> Latencies;
      long Requests = 0, Errors = 0;
      while (!Go)
        std::this_thread::yield();
      auto Start = steady_clock::now() + milliseconds(1000 * C / Consoles / std::max(Rate, 1));
      auto End = Start + seconds(Seconds);
      for (long N = 0;; ++N) {
        auto Due = Rate ? Start + microseconds(1000000 * N / Rate) : steady_clock::now();
        if (Due >= End)
          break;
        std::this_thread::sleep_until(Due);
        auto Sent = steady_clock::now();
        if (!Console.Post(Body))
          ++Errors;
        ++Requests;
        Latencies.push_back(MsSince(Sent));
      }
      std::lock_guard<std::mutex> Guard(Mutex);
      Result.Requests += Requests;
      Result.Errors += Errors;
      Result.Latencies.insert(Result.Latencies.end(), Latencies.begin(), Latencies.end());
    });
  auto Started = steady_clock::now();
  Go = true;
  for (auto &Thread : Threads)
    Thread.join();
  Result.Seconds = duration<double>(steady_clock::now() - Started).count();
  (void)Deadline;
  return Result;
}

// The real clock, noting when each cycle begins (the end of the wait between cycles).
class TRecordingClock : public IUptimeClock {
public:
  system_clock::time_point Now() override { return system_clock::now(); }
  int64_t SteadyMs() override {
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) override {
    bool Set =
        Shutdown.WaitFor(milliseconds(std::max<int64_t>(TimeoutMs, 0))) == TWaitResult::wrSignaled;
    if (!Set) {
      std::lock_guard<std::mutex> Guard(FMutex);
      FStarts.push_back(steady_clock::now());
    }
    return Set;
  }
  // Worst lateness of a cycle start against the grid first start + k × interval.
  double WorstDelayMs(int IntervalMs, size_t &Cycles) {
    std::lock_guard<std::mutex> Guard(FMutex);
    Cycles = FStarts.size();
    double Worst = 0;
    for (size_t K = 1; K < FStarts.size(); ++K) {
      double Ideal = double(K) * IntervalMs;
      double Actual = duration<double, std::milli>(FStarts[K] - FStarts[0]).count();
      Worst = std::max(Worst, Actual - Ideal);
    }
    return Worst;
  }
  void Clear() {
    std::lock_guard<std::mutex> Guard(FMutex);
    FStarts.clear();
  }

private:
  std::mutex FMutex;
  std::vector<steady_clock::time_point> FStarts;
};

// A minimal server of the same library that answers every POST with a fixed body.
TLoadResult RunMinimal(const TOptions &Options, const std::string &Body, bool ThreadPerConsole) {
  httplib::Server Minimal;
  if (ThreadPerConsole) {
    int Threads = Options.Consoles + 8;
    Minimal.new_task_queue = [Threads] { return new httplib::ThreadPool(size_t(Threads)); };
    Minimal.set_keep_alive_max_count(1000000);
    Minimal.set_tcp_nodelay(true);
  }
  Minimal.Post("/", [](const httplib::Request &, httplib::Response &Res) {
    Res.set_content("fixed body", "text/plain");
  });
  int Port = Minimal.bind_to_any_port("127.0.0.1");
  std::thread Listener([&] { Minimal.listen_after_bind(); });
  while (!Minimal.is_running())
    std::this_thread::sleep_for(milliseconds(1));
  TLoadResult Result = RunConsoles(Port, Options.Consoles, 0, Options.RateSeconds, Body);
  Minimal.stop();
  Listener.join();
  return Result;
}

TOptions ParseOptions(int Argc, char **Argv) {
  TOptions Options;
  for (int I = 1; I + 1 < Argc; I += 2) {
    int Value = std::atoi(Argv[I + 1]);
    if (!std::strcmp(Argv[I], "--consoles"))
      Options.Consoles = Value;
    else if (!std::strcmp(Argv[I], "--rate"))
      Options.Rate = Value;
    else if (!std::strcmp(Argv[I], "--seconds"))
      Options.Seconds = Value;
    else if (!std::strcmp(Argv[I], "--rate-seconds"))
      Options.RateSeconds = Value;
  }
  return Options;
}

} // namespace

int main(int Argc, char **Argv) {
  const TOptions Options = ParseOptions(Argc, Argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char Template[] = "/tmp/vtr-bench-protocol-XXXXXX";
  if (!::mkdtemp(Template))
    return 1;
  const std::string Dir = Template;
  TAgentConfig Config;
  Config.UptimeTargets = {"127.0.0.1"};
  Config.SpeedTestUrl = "http://127.0.0.1:9";
  // Every console of the benchmark comes from 127.0.0.1.
  Config.ConnectionsPerAddress = Options.Consoles + 16;
  Config.Connections = std::max(Config.Connections, Options.Consoles + 16);

  Database = std::make_unique<TDatabase>(Dir);
  Logger = new TLogger();
  Settings = std::make_unique<TSettings>(*Database);
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetPassword(Password);
    Settings->SetSpeedEnabled(false);
    Settings->SetUptimeEnabled(false);
    Settings->SetPingInterval(1);
    Settings->SetSpeedInterval(30);
    Settings->SaveCommonParams();
  }
  auto Fill = steady_clock::now();
  FillYear();
  std::printf("database: one year (17520 speed tests, 8760 hours, 183 outages) in %.0f ms\n\n",
              MsSince(Fill));

  TAlertList Alerts(*Database);
  TAlertBuffers AlertBuffers(Alerts, TAlertActionRules::FromConfig(Config));
  TCommandServerOptions ServerOptions = TCommandServerOptions::FromConfig(Config);
  ServerOptions.Port = 0;
  ServerOptions.LocalOnly = true;
  auto Server = std::make_unique<THttpCommandServer>(
      TCommandParts{*Database,
                    *Settings,
                    Alerts,
                    AlertBuffers,
                    [] { return UptimeMonitor; },
                    [] { return static_cast<TSpeedTest *>(nullptr); },
                    {},
                    {},
                    {}},
      ServerOptions);
  Server->SetMethods(hmPost);
  Server->SetLoginMethods(hmPost);
  Server->Start();
  MeasurePeriods(Server->Port());
  MeasureLongList();
  if (Options.Seconds <= 0) {
    Server.reset();
    Settings.reset();
    FreeAndNil(Logger);
    Database.reset();
    std::filesystem::remove_all(Dir);
    return 0;
  }

  // The uptime monitor cycles once a second against 127.0.0.1 while the consoles poll.
  auto *Clock = new TRecordingClock();
  TUptimeOptions Monitor;
  Monitor.Targets = Config.UptimeTargets;
  Monitor.PingInterval = [] {
    TLockGuard<TSettings> Guard(*Settings);
    return Settings->PingInterval();
  };
  UptimeMonitor = new TUptimeMonitor(*Database, std::move(Monitor), nullptr,
                                     std::unique_ptr<IUptimeClock>(Clock));
  std::this_thread::sleep_for(milliseconds(1500));
  Clock->Clear();
  const std::string Status = Request(XmlGetStatus);
  TLoadResult Paced =
      RunConsoles(Server->Port(), Options.Consoles, Options.Rate, Options.Seconds, Status);
  size_t Cycles = 0;
  double Worst = Clock->WorstDelayMs(1000, Cycles);
  std::printf("\n%d consoles x %d XmlGetStatus/s for %d s (keep-alive)\n", Options.Consoles,
              Options.Rate, Options.Seconds);
  std::printf("  requests %ld, errors %ld, %.0f req/s, latency p50 %.2f ms, p99 %.2f ms, max %.2f "
              "ms %s\n",
              Paced.Requests, Paced.Errors, double(Paced.Requests) / Paced.Seconds,
              TimePercentile(Paced.Latencies, 50), TimePercentile(Paced.Latencies, 99),
              TimePercentile(Paced.Latencies, 100),
              Paced.Errors == 0 ? "(zero errors: met)" : "ERRORS");
  std::printf("  uptime cycles %zu, latest start %.1f ms behind schedule (target < 50 ms: %s)\n",
              Cycles, Worst, Worst < 50 ? "met" : "MISSED");
  FreeAndNil(UptimeMonitor);

  TLoadResult Ours = RunConsoles(Server->Port(), Options.Consoles, 0, Options.RateSeconds, Status);
  Server.reset();

  // The library as it comes (a pool of 8 threads, 5 requests per connection), and
  // with a pool for every console and unlimited keep-alive, like the command server.
  TLoadResult Reference = RunMinimal(Options, Status, false);
  TLoadResult Pooled = RunMinimal(Options, Status, true);

  std::printf("\n%d consoles as fast as they can for %d s\n", Options.Consoles,
              Options.RateSeconds);
  std::printf("  %-40s %10s %8s %10s\n", "server", "req/s", "errors", "p99 ms");
  std::printf("  %-40s %10.0f %8ld %10.2f\n", "command server (XmlGetStatus, login)",
              double(Ours.Requests) / Ours.Seconds, Ours.Errors,
              TimePercentile(Ours.Latencies, 99));
  std::printf("  %-40s %10.0f %8ld %10.2f\n", "minimal cpp-httplib, defaults",
              double(Reference.Requests) / Reference.Seconds, Reference.Errors,
              TimePercentile(Reference.Latencies, 99));
  std::printf("  %-40s %10.0f %8ld %10.2f\n", "minimal cpp-httplib, thread per console",
              double(Pooled.Requests) / Pooled.Seconds, Pooled.Errors,
              TimePercentile(Pooled.Latencies, 99));
  const double OursRate = double(Ours.Requests) / Ours.Seconds;
  std::printf("  ratio command server / minimal: %.2f (defaults), %.2f (thread per console)\n",
              OursRate / (double(Reference.Requests) / Reference.Seconds),
              OursRate / (double(Pooled.Requests) / Pooled.Seconds));

  Settings.reset();
  delete Logger;
  Logger = nullptr;
  Database.reset();
  std::filesystem::remove_all(Dir);
  curl_global_cleanup();
  return Paced.Errors == 0 && Worst < 50 ? 0 : 1;
}
