// Cost of alert evaluation per measurement result, and the memory the result
// buffers hold after a simulated year of results at the default intervals.
#include "Core.Alerts.h"
#include "Core.Email.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

void AddPingAlerts(TAlertList &List, int Alerts, int Count, bool Mail) {
  TLockGuard Lock(List);
  for (int I = 0; I < Alerts; ++I) {
    auto Item = std::make_unique<TAlertItem>();
    Item->SetAlertType(atPingTime);
    Item->PingTime().SetPingTime(100);
    Item->PingTime().SetCount(Count);
    Item->SendMail().SetEnabled(Mail);
    Item->SendMail().SetTarget("ops@example.org");
    List.Add(std::move(Item));
  }
}

void AddSpeedAlerts(TAlertList &List, int Alerts, int Count) {
  TLockGuard Lock(List);
  for (int I = 0; I < Alerts; ++I) {
    auto Item = std::make_unique<TAlertItem>();
    Item->SetAlertType(I % 2 ? atUpload : atDownload);
    Item->Upload().SetSpeed(50);
    Item->Upload().SetCount(Count);
    Item->Download().SetSpeed(50);
    Item->Download().SetCount(Count);
    List.Add(std::move(Item));
  }
}

void ClearList(TAlertList &List) {
  TLockGuard Lock(List);
  List.Clear();
}

long RssKiB() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0)
      return std::stol(Line.substr(6));
  return 0;
}

// 100 ping alerts of Count 100; every result is slow, so each alert fires once
// every 100 results and e-mails are built (and dropped by the sink).
void BM_EvaluateSlowPing(benchmark::State &State) {
  TAlertList List;
  TAlertBuffers Buffers(List);
  size_t Mails = 0;
  Buffers.SetMailSink([&Mails](std::unique_ptr<TMailMessage>) { ++Mails; });
  AddPingAlerts(List, 100, 100, true);
  for (int I = 0; I < 200; ++I)
    Buffers.AddSuccessfulPing(150);
  for (auto _ : State)
    Buffers.AddSuccessfulPing(150);
  State.counters["mails"] = static_cast<double>(Mails);
  ClearList(List);
}
BENCHMARK(BM_EvaluateSlowPing)->Unit(benchmark::kMicrosecond);

// The same alerts with good results: the common case.
void BM_EvaluateGoodPing(benchmark::State &State) {
  TAlertList List;
  TAlertBuffers Buffers(List);
  AddPingAlerts(List, 100, 100, true);
  for (auto _ : State)
    Buffers.AddSuccessfulPing(20);
  ClearList(List);
}
BENCHMARK(BM_EvaluateGoodPing)->Unit(benchmark::kMicrosecond);

// 100 speed alerts (upload and download) of Count 100, every test slow.
void BM_EvaluateSlowSpeedTest(benchmark::State &State) {
  TAlertList List;
  TAlertBuffers Buffers(List);
  AddSpeedAlerts(List, 100, 100);
  for (auto _ : State)
    Buffers.AddSuccessfulSpeedTest({1000, 1000}, {1000, 1000});
  ClearList(List);
}
BENCHMARK(BM_EvaluateSlowSpeedTest)->Unit(benchmark::kMicrosecond);

// One year at the default intervals (a ping cycle every 10 s, a speed test every
// 30 min) with a typical alert set; RSS and buffer sizes after each month.
void BM_SimulatedYear(benchmark::State &State) {
  constexpr int PingsPerMonth = 30 * 24 * 360;
  constexpr int PingsPerSpeedTest = 180;
  for (auto _ : State) {
    TClockPoint Now = std::chrono::system_clock::now();
    TAlertList List;
    TAlertBuffers Buffers(List, [&Now] { return Now; });
    size_t Mails = 0;
    Buffers.SetMailSink([&Mails](std::unique_ptr<TMailMessage>) { ++Mails; });
    AddPingAlerts(List, 3, 6, true);
    AddSpeedAlerts(List, 2, 3);
    long FirstMonth = 0;
    for (int Month = 1; Month <= 12; ++Month) {
      for (int I = 0; I < PingsPerMonth; ++I) {
        Now += std::chrono::seconds(10);
        // A slow hour every day, some lost cycles, slow speed tests at night.
        bool SlowHour = (I / 360) % 24 == 20;
        if (I % 997 == 0)
          Buffers.AddFailedPing();
        else
          Buffers.AddSuccessfulPing(SlowHour ? 150 : 20);
        if (I % PingsPerSpeedTest == 0) {
          if ((I / 360) % 24 < 4)
            Buffers.AddSuccessfulSpeedTest({1000000, 900000}, {2000000, 1500000});
          else
            Buffers.AddSuccessfulSpeedTest({12500000, 9000000}, {25000000, 20000000});
        }
      }
      if (Month == 1)
        FirstMonth = RssKiB();
    }
    State.counters["rss_month1_kib"] = static_cast<double>(FirstMonth);
    State.counters["rss_month12_kib"] = static_cast<double>(RssKiB());
    State.counters["ping_items"] = static_cast<double>(Buffers.PingBufferCount());
    State.counters["speed_items"] = static_cast<double>(Buffers.SpeedBufferCount());
    State.counters["results"] = 12.0 * PingsPerMonth * (1.0 + 1.0 / PingsPerSpeedTest);
    State.counters["mails"] = static_cast<double>(Mails);
    ClearList(List);
  }
}
BENCHMARK(BM_SimulatedYear)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
