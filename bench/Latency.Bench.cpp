// The shape of latency, at the default settings (six targets, an echo to each every 10 s):
//   record: cost per echo of keeping its round trip in the hour's histogram, and the
//           cost of storing a cycle (one transaction merging each target's hour);
//   year:   database growth for a simulated year (every hour of six targets);
//   answer: time to answer XmlGetLatency for a month of hourly percentiles of all
//           targets, over HTTP from the real command server (p50, p99, max).
// Exit status 1 when a target is missed: recording over 2 us an echo, growth over
// 50 MB a year, or the month's answer over 20 ms at p99.
//
// Usage: bench_Latency [--answers N]

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "Core.Alerts.h"
#include "Core.Command.Server.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Latency.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Settings.h"

#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono;

namespace {

// The benchmark's database and settings.
std::unique_ptr<TDatabase> Database;
std::unique_ptr<TSettings> Settings;

const char *const Password = "bench";
const std::vector<std::string> Targets = {
    "1.1.1.1", "8.8.8.8", "9.9.9.9", "2606:4700:4700::1111", "2001:4860:4860::8888", "2620:fe::fe"};
const std::vector<int> Families = {AF_INET, AF_INET, AF_INET, AF_INET6, AF_INET6, AF_INET6};
constexpr int CyclesAnHour = 360;

double ProcessCpuMs() {
  timespec Now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) * 1e3 + static_cast<double>(Now.tv_nsec) / 1e6;
}

double MsSince(steady_clock::time_point Start) {
  return duration<double, std::milli>(steady_clock::now() - Start).count();
}

// A line's round trips: mostly 10 to 30 ms, now and then a spike, 0.5 % lost.
class TLine {
public:
  TEchoResult Next(size_t Target) {
    TEchoResult Echo{true, true, true, 0};
    const int Roll = FPercent(FRandom);
    if (Roll < 1) // the 0.5 % lost in half of the rolls of 1 %
      Echo.Answered = FRandom() % 2 != 0;
    if (!Echo.Answered)
      return Echo;
    const uint32_t Base = 10 + 3 * static_cast<uint32_t>(Target);
    Echo.RoundTrip = Roll < 3 ? 100 + FRandom() % 400 : Base + FRandom() % 21;
    return Echo;
  }

private:
  std::mt19937 FRandom{18};
  std::uniform_int_distribution<int> FPercent{0, 99};
};

std::vector<TEchoResult> Cycle(TLine &Line) {
  std::vector<TEchoResult> Echoes;
  for (size_t Target = 0; Target < Targets.size(); ++Target)
    Echoes.push_back(Line.Next(Target));
  return Echoes;
}

void Store(TLatencyRecorder &Recorder) {
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  RunInTransaction(*Database, [&] { Recorder.Write(*Database); });
  Recorder.Written();
}

// Recording only: the monitor's work per echo besides sending it.
bool MeasureRecording() {
  TLatencyRecorder Recorder(Targets, Families);
  TLine Line;
  std::vector<std::vector<TEchoResult>> Cycles;
  for (int I = 0; I < CyclesAnHour; ++I)
    Cycles.push_back(Cycle(Line));
  const TDateTime Hour = EncodeDateTime({2026, 1, 1, 9, 0, 0, 0});
  constexpr int Rounds = 300; // 300 hours of cycles
  const auto Start = steady_clock::now();
  for (int Round = 0; Round < Rounds; ++Round)
    for (const auto &Echoes : Cycles)
      Recorder.Record(Hour, Echoes);
  const double PerEcho =
      MsSince(Start) * 1000.0 / (double(Rounds) * CyclesAnHour * double(Targets.size()));

  // Storing a cycle: the hour of each target merged with its row, one transaction.
  constexpr int Stores = 200;
  const auto StoreStart = steady_clock::now();
  for (int I = 0; I < Stores; ++I) {
    Recorder.Record(Hour, Cycles[size_t(I) % Cycles.size()]);
    Store(Recorder);
  }
  const double PerStore = MsSince(StoreStart) / Stores;
  std::printf("record: %.3f us an echo in memory (target < 2 us); storing a cycle of %zu "
              "echoes %.2f ms\n",
              PerEcho, Targets.size(), PerStore);
  return PerEcho < 2.0;
}

// A year of hours, each stored once (a stored hour is the same row whatever the
// number of cycles that merged into it).
bool MeasureYear(const std::string &Path) {
  const auto SizeBefore = std::filesystem::file_size(Path);
  TLatencyRecorder Recorder(Targets, Families);
  TLine Line;
  const TDateTime First = EncodeDateTime({2025, 1, 1, 0, 0, 0, 0});
  {
    // Only the speed of filling: the file's size does not depend on it.
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    Database->ExecSQL("PRAGMA synchronous = OFF");
  }
  const auto Start = steady_clock::now();
  for (int Hour = 0; Hour < 365 * 24; ++Hour) {
    const TDateTime Time = First + Hour / 24.0 + 1.0 / 86400;
    for (int I = 0; I < CyclesAnHour; ++I)
      Recorder.Record(Time, Cycle(Line));
    Store(Recorder);
  }
  {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    Database->ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)");
    Database->ExecSQL("PRAGMA synchronous = NORMAL");
  }
  const double Growth = double(std::filesystem::file_size(Path) - SizeBefore) / 1e6;
  std::printf("year: %zu targets, 8760 hours, %d echoes an hour each: database grew %.1f MB "
              "(target < 50 MB), %.0f bytes an hour and target; filled in %.1f s\n",
              Targets.size(), CyclesAnHour, Growth, Growth * 1e6 / (8760.0 * Targets.size()),
              MsSince(Start) / 1000);
  return Growth < 50;
}

size_t Collect(char *Data, size_t Size, size_t Count, void *Target) {
  static_cast<std::string *>(Target)->append(Data, Size * Count);
  return Size * Count;
}

// The database part of the answer alone: the month's rows read, merged and ranked.
void MeasureReading() {
  const TDateTime Lo = EncodeDateTime({2025, 6, 1, 0, 0, 0, 0});
  const TDateTime Hi = EncodeDateTime({2025, 6, 30, 0, 0, 0, 0});
  std::vector<double> Times;
  for (int I = 0; I < 50; ++I) {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    const auto Start = steady_clock::now();
    ReadLatencyPeriod(*Database, Lo, Hi, TLatencyScope::lsAll, "");
    Times.push_back(MsSince(Start));
  }
  std::sort(Times.begin(), Times.end());
  std::printf("reading: a month of all targets (hourly series and per-target summary) from the "
              "database, median %.2f ms\n",
              Times[Times.size() / 2]);
}

bool MeasureAnswers(int Port, int Answers) {
  std::string Request;
  {
    TCommandWriter Writer(Request);
    Writer.SetCommand(XmlGetLatency);
    Writer.WriteString("date-lo", "2025-06-01");
    Writer.WriteString("date-hi", "2025-06-30");
    Writer.WriteString("scope", "all");
    Writer.Save();
  }
  CURL *Curl = curl_easy_init();
  const std::string Url = "http://127.0.0.1:" + std::to_string(Port) + "/";
  std::string Body;
  curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(Curl, CURLOPT_USERNAME, LoginUserName);
  curl_easy_setopt(Curl, CURLOPT_PASSWORD, Password);
  curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Body);
  curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Request.data());
  curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE, long(Request.size()));
  std::vector<double> Times;
  bool Ok = true;
  // Server and client run in this process: its processor time per answer is what an answer
  // costs, whatever else the machine is busy with.
  const double CpuBefore = ProcessCpuMs();
  for (int I = 0; I < Answers; ++I) {
    Body.clear();
    const auto Start = steady_clock::now();
    Ok = curl_easy_perform(Curl) == CURLE_OK && Ok;
    Times.push_back(MsSince(Start));
  }
  const double CpuPerAnswer = (ProcessCpuMs() - CpuBefore) / Answers;
  curl_easy_cleanup(Curl);
  Ok = Ok && Body.find("<value>1</value>") != std::string::npos;
  const size_t Hours = [&] {
    size_t Count = 0;
    for (size_t At = Body.find("<hour>"); At != std::string::npos; At = Body.find("<hour>", At + 1))
      ++Count;
    return Count;
  }();
  std::sort(Times.begin(), Times.end());
  auto At = [&](double P) { return Times[std::min(Times.size() - 1, size_t(P * Times.size()))]; };
  std::printf("answer: a month of hourly percentiles of all %zu targets (%zu hours, %zu bytes) "
              "over HTTP, %d answers: p50 %.2f ms, p99 %.2f ms (target < 20 ms), max %.2f ms%s\n",
              Targets.size(), Hours, Body.size(), Answers, At(0.5), At(0.99), Times.back(),
              Ok ? "" : "; FAILED ANSWERS");
  std::printf("answer: processor time %.2f ms an answer (server and client together)\n",
              CpuPerAnswer);
  return Ok && Hours == 720 && At(0.99) < 20;
}

} // namespace

int main(int Argc, char **Argv) {
  int Answers = 200;
  for (int I = 1; I + 1 < Argc; ++I)
    if (std::strcmp(Argv[I], "--answers") == 0)
      Answers = std::atoi(Argv[++I]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char Template[] = "/tmp/vtr-bench-latency-XXXXXX";
  if (!::mkdtemp(Template))
    return 1;
  const std::string Dir = Template;
  TAgentConfig Config;
  Config.UptimeTargets = {"127.0.0.1"};
  Config.SpeedTestUrl = "http://127.0.0.1:9";
  Database = std::make_unique<TDatabase>(Dir);
  Logger = new TLogger();
  Settings = std::make_unique<TSettings>(*Database);
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetPassword(Password);
    Settings->SetSpeedEnabled(false);
    Settings->SetUptimeEnabled(false);
    Settings->SaveCommonParams();
  }
  bool Ok = MeasureYear(TDatabase::DatabasePath(Dir));
  Ok = MeasureRecording() && Ok;
  MeasureReading();
  {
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
                      [] { return static_cast<TUptimeMonitor *>(nullptr); },
                      [] { return static_cast<TSpeedTest *>(nullptr); },
                      {},
                      {},
                      {}},
        ServerOptions);
    Server->SetMethods(hmPost);
    Server->SetLoginMethods(hmPost);
    Server->Start();
    Ok = MeasureAnswers(Server->Port(), Answers) && Ok;
  }
  Settings.reset();
  FreeAndNil(Logger);
  Database.reset();
  std::filesystem::remove_all(Dir);
  curl_global_cleanup();
  return Ok ? 0 : 1;
}
