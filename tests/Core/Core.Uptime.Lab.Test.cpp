#include "Core.Uptime.h"

#include "Core.DB.h"
#include "NetLab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono;

namespace {

// The real monitor in the client namespace against the scripted responder.
class UptimeLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    char Template[] = "/tmp/vtr-uptime-lab-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FDir = Template;
    FDb = std::make_unique<TDatabase>(FDir);
    FLab = std::make_unique<TNetLab>();
    FLink = FLab->Connect(FLab->AddNamespace("cli"), FLab->AddNamespace("srv"));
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
  void StartMonitor() {
    TNetNsScope In(FLink.NamespaceA);
    TUptimeOptions Options;
    Options.Targets = {FLink.AddressB6, FLink.AddressB4};
    Options.PingInterval = [] { return 1; };
    FMonitor = std::make_unique<TUptimeMonitor>(*FDb, std::move(Options));
  }
  bool WaitFor(const std::function<bool()> &Condition) {
    auto Deadline = steady_clock::now() + seconds(20); // a hang guard
    while (!Condition() && steady_clock::now() < Deadline)
      std::this_thread::sleep_for(milliseconds(2));
    return Condition();
  }
  std::string UptimeCounters() {
    TLockGuard<TSQLiteDBEx> Guard(*FDb);
    TSQLiteQuery Query(*FDb, "SELECT BEST_PING, PING_TOTAL, PING_COUNT, LOST_COUNT FROM "
                             "UPTIME");
    std::string Text;
    while (FDb->Next())
      Text += FDb->GetFieldAsString(0) + " " + FDb->GetFieldAsString(1) + " " +
              FDb->GetFieldAsString(2) + " " + FDb->GetFieldAsString(3) + ";";
    return Text;
  }

  std::string FDir;
  std::unique_ptr<TNetLab> FLab;
  TVethLink FLink;
  std::unique_ptr<TIcmpResponder> FResponder;
  std::unique_ptr<TDatabase> FDb;
  std::unique_ptr<TUptimeMonitor> FMonitor;
};

TEST_F(UptimeLab, CycleTakesTheBestEchoAndALossOnlyWhenBothFail) {
  // Cycle 1: IPv4 after 30 ms, IPv6 after 12 ms -> 12. Cycle 2: IPv4 unreachable,
  // IPv6 after 20 ms -> 20. Cycle 3: both unreachable -> lost. Then all answer.
  FResponder->Script({TIcmpAction::Reply(30), TIcmpAction::Reply(12), TIcmpAction::Unreachable(),
                      TIcmpAction::Reply(20), TIcmpAction::Unreachable(),
                      TIcmpAction::Unreachable()});
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return FMonitor->Cycles() >= 2; }));
  EXPECT_EQ(FMonitor->ConnState(), csUp);
  int32_t Best = FMonitor->PingTime();
  EXPECT_GE(Best, 20);
  EXPECT_LT(Best, 20 + 400); // late answers on a busy machine, never early
  ASSERT_TRUE(WaitFor([&] { return FMonitor->Cycles() >= 3; }));
  EXPECT_EQ(FMonitor->ConnState(), csDown);
  EXPECT_EQ(FMonitor->PingTime(), NoPingReply);
  FMonitor.reset();
  // Two good cycles (12 and 20 ms, a little more on a busy machine) and one lost.
  TLockGuard<TSQLiteDBEx> Guard(*FDb);
  TSQLiteQuery Query(*FDb, "SELECT BEST_PING, PING_TOTAL, PING_COUNT, LOST_COUNT FROM UPTIME");
  ASSERT_TRUE(FDb->Next());
  EXPECT_GE(FDb->GetFieldAsInt(0), 12);
  EXPECT_LT(FDb->GetFieldAsInt(0), 12 + 400);
  EXPECT_GE(FDb->GetFieldAsInt(1), 32);
  EXPECT_EQ(FDb->GetFieldAsInt(2), 2);
  EXPECT_EQ(FDb->GetFieldAsInt(3), 1);
}

TEST_F(UptimeLab, StopDuringAnEchoEndsWithinTheEchoTimeOut) {
  FResponder->SetDefault(TIcmpAction::Drop());
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return FResponder->Requests() >= 1; }));
  auto Begin = steady_clock::now();
  FMonitor.reset();
  auto Took = steady_clock::now() - Begin;
  // A hang guard; that the stop ends the cycle shows in the second target, never pinged.
  EXPECT_LT(Took, seconds(10));
  // The second target was skipped and the cycle still recorded as lost.
  EXPECT_EQ(FResponder->Requests(), 1);
  EXPECT_EQ(UptimeCounters(), "2147483647 0 0 1;");
}

} // namespace
