#include "Core.Uptime.h"

#include "Core.DB.h"
#include "Core.Latency.h"
#include "NetLab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

using namespace std::chrono;

namespace {

// Cycles follow each other at once for a given number of cycles, then the monitor
// waits until it is stopped: the script decides every echo the monitor sends.
class TCountedCycles : public IUptimeClock {
public:
  explicit TCountedCycles(int Cycles) : FLeft(Cycles) {}
  system_clock::time_point Now() override { return system_clock::now(); }
  int64_t SteadyMs() override {
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t) override {
    if (--FLeft > 0)
      return Shutdown.WaitFor(milliseconds(0)) == TWaitResult::wrSignaled;
    FDone = true;
    return Shutdown.WaitFor() == TWaitResult::wrSignaled;
  }
  bool Done() const { return FDone.load(); }

private:
  int FLeft;
  std::atomic<bool> FDone{false};
};

uint32_t NearestRank(std::vector<uint32_t> Values, double P) {
  std::sort(Values.begin(), Values.end());
  auto Rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(P / 100.0 * Values.size())));
  return Values[Rank - 1];
}

class LatencyLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    char Template[] = "/tmp/vtr-latency-lab-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FDir = Template;
    FDb = std::make_unique<TDatabase>(FDir);
    FLab = std::make_unique<TNetLab>();
    FLink = FLab->Connect(FLab->AddNamespace("cli"), FLab->AddNamespace("srv"));
    // A second IPv4 target on the responder's side of the same link.
    FSecond4 = FLink.AddressB4.substr(0, FLink.AddressB4.rfind('.')) + ".3";
    FLab->AddAddress(FLink.NamespaceB, FLink.DeviceB, FSecond4 + "/24");
    FResponder = std::make_unique<TIcmpResponder>(FLink.NamespaceB);
  }
  void TearDown() override {
    FMonitor.reset();
    FResponder.reset();
    FLab.reset();
    FDb.reset();
    if (!FDir.empty())
      std::filesystem::remove_all(FDir);
  }

  std::string FDir, FSecond4;
  std::unique_ptr<TNetLab> FLab;
  TVethLink FLink;
  std::unique_ptr<TIcmpResponder> FResponder;
  std::unique_ptr<TDatabase> FDb;
  std::unique_ptr<TUptimeMonitor> FMonitor;
};

TEST_F(LatencyLab, StoredPercentilesMatchTheRespondersRecordPerTargetAndFamily) {
  // Targets in the order the monitor pings them: two IPv4, one IPv6.
  const std::vector<std::string> Targets{FLink.AddressB4, FSecond4, FLink.AddressB6};
  const int Cycles = 24, SpikeFrom = 8, SpikeTo = 10, DropFrom = 14, DropTo = 16;
  std::mt19937 Random(18);
  std::uniform_int_distribution<int> Delay(10, 30);
  std::vector<TIcmpAction> Script;
  for (int Cycle = 0; Cycle < Cycles; ++Cycle)
    for (size_t Target = 0; Target < Targets.size(); ++Target) {
      const bool Spike = Cycle >= SpikeFrom && Cycle < SpikeTo;
      const bool Dropped = Target == 2 && Cycle >= DropFrom && Cycle < DropTo;
      Script.push_back(Dropped ? TIcmpAction::Drop()
                               : TIcmpAction::Reply(Spike ? 200 : Delay(Random)));
    }
  FResponder->Script(Script);
  auto Clock = std::make_unique<TCountedCycles>(Cycles);
  auto *Counted = Clock.get();
  {
    TNetNsScope In(FLink.NamespaceA);
    TUptimeOptions Options;
    Options.Targets = Targets;
    Options.PingInterval = [] { return 3600; }; // every cycle ends in the clock's wait
    FMonitor =
        std::make_unique<TUptimeMonitor>(*FDb, std::move(Options), nullptr, std::move(Clock));
  }
  const auto Deadline = steady_clock::now() + seconds(20);
  while (!Counted->Done() && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(Counted->Done());
  ASSERT_EQ(FMonitor->Cycles(), Cycles);
  FMonitor.reset();

  // What the responder gave, per target, in whole milliseconds as the pinger measures.
  const std::vector<int64_t> Given = FResponder->AnswerDelaysUs();
  ASSERT_EQ(Given.size(), Script.size());
  std::vector<std::vector<uint32_t>> PerTarget(Targets.size());
  for (size_t Request = 0; Request < Given.size(); ++Request)
    if (Given[Request] >= 0)
      PerTarget[Request % Targets.size()].push_back(static_cast<uint32_t>(Given[Request] / 1000));
  auto Join = [&](std::initializer_list<size_t> Which) {
    std::vector<uint32_t> Values;
    for (size_t Target : Which)
      Values.insert(Values.end(), PerTarget[Target].begin(), PerTarget[Target].end());
    return Values;
  };
  struct TCase {
    const char *Name;
    TLatencyScope Scope;
    std::string Target;
    std::vector<uint32_t> Truth;
    uint64_t Lost;
  } Cases[] = {
      {"all", TLatencyScope::lsAll, "", Join({0, 1, 2}), DropTo - DropFrom},
      {"IPv4", TLatencyScope::lsIPv4, "", Join({0, 1}), 0},
      {"IPv6", TLatencyScope::lsIPv6, "", Join({2}), DropTo - DropFrom},
      {"first IPv4 target", TLatencyScope::lsTarget, Targets[0], Join({0}), 0},
      {"second IPv4 target", TLatencyScope::lsTarget, Targets[1], Join({1}), 0},
      {"IPv6 target", TLatencyScope::lsTarget, Targets[2], Join({2}), DropTo - DropFrom},
  };
  const TDateTime Today = DateOf(Now());
  for (const TCase &Case : Cases) {
    std::vector<TLatencyHour> Series;
    {
      TLockGuard<TSQLiteDBEx> Guard(*FDb);
      Series = ReadLatencySeries(*FDb, Today - 1, Today, Case.Scope, Case.Target);
    }
    if (Series.size() == 2)
      GTEST_SKIP() << "the run crossed a clock hour";
    ASSERT_EQ(Series.size(), 1u) << Case.Name;
    const TLatencyHour &Hour = Series[0];
    EXPECT_EQ(Hour.Answered, Case.Truth.size()) << Case.Name;
    EXPECT_EQ(Hour.Lost, Case.Lost) << Case.Name;
    const std::pair<double, uint32_t> Stored[] = {{10, Hour.P10}, {25, Hour.P25}, {50, Hour.P50},
                                                  {75, Hour.P75}, {90, Hour.P90}, {95, Hour.P95},
                                                  {99, Hour.P99}, {100, Hour.Max}};
    for (const auto &[P, Value] : Stored) {
      const uint32_t Truth = NearestRank(Case.Truth, P);
      // The bucket error, and the transit of the link that can carry a round trip
      // into the next whole millisecond.
      EXPECT_LE(std::abs(static_cast<double>(Value) - Truth), std::max(1.0, 0.05 * Truth) + 1)
          << Case.Name << " p" << P << ": stored " << Value << ", given " << Truth;
    }
  }
  // The spikes are what p95 and p99 show; the median stays in the quiet range.
  EXPECT_GE(NearestRank(Join({0, 1, 2}), 95), 200u);

  // IPv6 was down for the dropped echoes (each waited for its 1 s time-out); IPv4 never.
  TLockGuard<TSQLiteDBEx> Guard(*FDb);
  TSQLiteQuery Query(*FDb, "SELECT FAMILY, DURATION FROM FAMILY_DOWNTIME");
  ASSERT_TRUE(FDb->Next());
  EXPECT_EQ(FDb->GetFieldAsInt(0), 6);
  const int Dropped = DropTo - DropFrom; // cycles of about 1 s each
  // Recorded from the end of the first silent cycle to the end of the first answered
  // one: within one cycle (and the whole-second rounding) of the silent stretch.
  EXPECT_LE(std::abs(FDb->GetFieldAsInt(1) - Dropped), 2) << FDb->GetFieldAsInt(1);
  EXPECT_GE(FDb->GetFieldAsInt(1), 1);
  EXPECT_FALSE(FDb->Next());
  Query.Free();
}

} // namespace
