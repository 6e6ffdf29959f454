// The main window's poller against a real vtragent on loopback whose database holds known
// rows: what it decodes of each answer, kept on the device or told by a signal.
#include "GUI.Main.Poller.h"

#include "CommandStandIn.h"
#include "ConsoleData.h"
#include "NovemberRows.h"
#include "TestSupport.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Hang guard: the agent answers on loopback within milliseconds.
bool Eventually(const std::function<bool()> &Condition) {
  // qWaitFor keeps the event loop running while it waits, so the poller's signals are delivered
  // meanwhile, and it returns as soon as the condition holds.
  return QTest::qWaitFor(Condition, 8000);
}

// Ends at the first midnight of December, so the whole of 30 November lies inside.
const TPeriodRange November{QDateTime(QDate(2026, 11, 1), QTime(0, 0)),
                            QDateTime(QDate(2026, 12, 1), QTime(0, 0))};

// One agent process serves the whole suite, as starting it is the costly part, while gtest builds
// a new device and poller for each test. What a test changes on those two cannot reach the next
// one.
class AgentPollerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Agent = StartNovemberAgent(); }
  static void TearDownTestSuite() {
    delete Agent;
    Agent = nullptr;
  }

  // The poller is given a check that tells whether a device still belongs to the window. It reads
  // Known at every call, so a test can take the device away by clearing that flag while the object
  // itself stays alive.
  AgentPollerTest()
      : Device(std::make_unique<TNodeDevice>("127.0.0.1:" + std::to_string(Agent->Port()), "")),
        Poller([this](const TNodeDevice *D) { return Known && D == Device.get(); }) {}

  // Connects the device and waits for the session.
  void Connect() {
    bool Ready = false;
    QObject::connect(&Poller, &TAgentPoller::SessionReady, [&](TNodeDevice *) { Ready = true; });
    Poller.Connect(Device.get());
    ASSERT_TRUE(Eventually([&] { return Ready; })) << Device->LastError();
  }
  // Tests wait for this after sending queries, so that answers have been handled before they check
  // what arrived or what did not.
  bool Idle() const { return Device->Idle(); }

  static TAgentProcess *Agent;
  // The order of these members matters: Poller is declared last and so destroyed first, while
  // Device and Known, which its check reads, still exist.
  std::unique_ptr<TNodeDevice> Device;
  bool Known = true;
  TAgentPoller Poller;
};

TAgentProcess *AgentPollerTest::Agent = nullptr;

TEST_F(AgentPollerTest, SessionStatusAndSummaryLandOnTheDevice) {
  Connect();
  EXPECT_EQ(Device->State(), dsReady);
  EXPECT_FALSE(Device->Name().empty());
  EXPECT_FALSE(Device->Settings().SpeedEnabled()); // speed tests are off on this agent

  // The targets are known once the agent's first cycle ran.
  int TargetsRead = 0;
  QObject::connect(&Poller, &TAgentPoller::TargetsRead, [&](TNodeDevice *) { ++TargetsRead; });
  // The condition also drives the query: it asks for the status again whenever the device is idle
  // without targets. The idle check keeps requests from piling up while one is under way.
  ASSERT_TRUE(Eventually([&] {
    if (Idle() && Device->Targets().empty())
      Poller.QueryStatus(Device.get());
    return Device->Targets().size() == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return Idle(); })); // the data budget comes after the targets
  EXPECT_GT(TargetsRead, 0);
  EXPECT_EQ(Device->Targets()[0].Target, "127.0.0.1");
  EXPECT_EQ(Device->Targets()[0].Family, 4);
  EXPECT_EQ(Device->Targets()[1].Target, "::1");
  EXPECT_EQ(Device->Targets()[1].Family, 6);
  EXPECT_EQ(Device->TestState(), tsIdle);
  EXPECT_EQ(Device->DataUsed(), 0); // no speed test ran
  EXPECT_TRUE(Device->Settings().HasSchedule());

  Poller.NewInfoRound();
  Poller.QueryPeriodInfo(Device.get(), November);
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  const TPeriodInfo &Info = Device->PeriodInfo();
  // Speeds are kept in bytes per second: 1,250,000 * 8 gives the 10 Mbit/s expected here.
  EXPECT_EQ(Info.MaxOut * 8, 10'000'000);
  EXPECT_EQ(Info.MaxIn * 8, 15'000'000);
  EXPECT_NEAR(Info.Ping, 80.0 / 3, 0.01);  // (20 + 30 + 30) / 3
  EXPECT_NEAR(Info.Jitter, 5, 0.01);       // (5 + 10 + 0) / 3
  // Loss is a fraction, not a percentage: 0.1667 means about 17%.
  EXPECT_NEAR(Info.Loss, 1.0 / 6, 0.0001); // (0 + 0 + 0.5) / 3
  EXPECT_EQ(Info.Downtime, 3600);
  EXPECT_EQ(ToQDate(Info.MinDay), QDate(2026, 11, 10));
  EXPECT_EQ(ToQDate(Info.MaxDay), QDate(2026, 11, 12));
  // Asserted because the next line dereferences the optional.
  ASSERT_TRUE(Device->LoadedInfo().LoadedP90.has_value());
  EXPECT_NEAR(*Device->LoadedInfo().LoadedP90, 420.2, 0.01); // the last test's worse direction
  EXPECT_FALSE(Device->LoadedInfo().Grade.empty());
}

TEST_F(AgentPollerTest, TheShownDevicesDataAndPercentilesComeBySignal) {
  Connect();
  size_t Speeds = 0, Pings = 0, Downs = 0, Loaded = 0;
  bool Percentiles = false;
  // Only the counts are taken in the slots, so the test does not rely on the items living longer
  // than the signal.
  QObject::connect(&Poller, &TAgentPoller::PeriodDataRead, [&](TNodeDevice *, TPeriodItems *I) {
    Speeds = I->Speeds.size();
    Pings = I->Pings.size();
    Downs = I->Downs.size();
  });
  QObject::connect(&Poller, &TAgentPoller::LatencyDataRead,
                   [&](TNodeDevice *, TLatencyItems *I) { Loaded = I->size(); });
  QObject::connect(&Poller, &TAgentPoller::PercentilesRead,
                   [&](TNodeDevice *, const TPercentileData &) { Percentiles = true; });

  EXPECT_FALSE(Poller.QueryLatency("all")) << "no device is shown yet";
  Poller.SetShown(Device.get(), November);
  // Neither query names a device; both use the one given to SetShown. This one brings the period's
  // items and the latency items, the next one the percentiles.
  Poller.QueryPeriodData();
  EXPECT_TRUE(Poller.QueryLatency("all"));
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_EQ(Speeds, 2u);
  EXPECT_EQ(Pings, 3u);
  EXPECT_EQ(Downs, 2u);
  EXPECT_EQ(Loaded, 2u);
  EXPECT_TRUE(Percentiles);
}

// Two kinds of outdated answer are covered: one overtaken by a newer request or selection, and one
// for a device the window no longer has. In both, the requests still run to their end and only the
// results are thrown away.
TEST_F(AgentPollerTest, AnswersToEarlierRequestsAndOfUnknownDevicesAreDropped) {
  Connect();
  int Signals = 0;
  // Qt lets a slot take fewer arguments than its signal, so this one counter fits four signals
  // with different parameters.
  auto Count = [&] { ++Signals; };
  QObject::connect(&Poller, &TAgentPoller::PeriodDataRead, Count);
  QObject::connect(&Poller, &TAgentPoller::LatencyDataRead, Count);
  QObject::connect(&Poller, &TAgentPoller::PercentilesRead, Count);
  QObject::connect(&Poller, &TAgentPoller::TargetsRead, Count);

  Poller.SetShown(Device.get(), November);
  Poller.QueryPeriodData();
  Poller.DropPeriodData();     // another selection came first
  Poller.QueryLatency("all");  // and asked again for the percentiles,
  Poller.QueryLatency("ipv4"); // then for another scope
  // Waiting for idle gives the late answers their chance to arrive; without it the count could be
  // right merely because it was read too early.
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_EQ(Signals, 1) << "only the last percentiles";

  // A device removed from the window: nothing of its answers is kept.
  Known = false;
  Signals = 0;
  Poller.QueryStatus(Device.get());
  Poller.QueryPeriodInfo(Device.get(), November);
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_EQ(Signals, 0);
  // Nothing was stored, so the device still has the values it started with.
  EXPECT_TRUE(Device->Targets().empty());
  EXPECT_EQ(Device->PeriodInfo().MaxIn, 0);
}

// A recording server plays the agent here and answers with version 0.0.1, so the shared agent is
// not needed.
TEST(AgentPollerSession, AnAgentOfAnotherVersionIsDisconnected) {
  TRecordingServer Old({{200, true, "", false, {{"version", "0.0.1"}, {"nodename", "old-box"}}}});
  TNodeDevice Device(Old.Host(), "");
  TAgentPoller Poller([&](const TNodeDevice *D) { return D == &Device; });
  std::vector<std::string> Told;
  bool Ready = false;
  QObject::connect(&Poller, &TAgentPoller::VersionMismatch,
                   [&](TNodeDevice *, const std::string &NodeName, const std::string &Version,
                       const std::string &Own) {
                     Told = {NodeName, Version, Own};
                   });
  QObject::connect(&Poller, &TAgentPoller::SessionReady, [&](TNodeDevice *) { Ready = true; });
  Poller.Connect(&Device);
  // Connect returns before the answer is in, so the state is still connecting at this point.
  EXPECT_EQ(Device.State(), dsConnecting);
  ASSERT_TRUE(Eventually([&] { return !Told.empty(); }));
  EXPECT_EQ(Told, (std::vector<std::string>{"old-box", "0.0.1", GetAppVersion()}));
  EXPECT_EQ(Device.State(), dsVersionMismatch);
  // The mismatch ends the attempt before a session is announced.
  EXPECT_FALSE(Ready);
}

} // namespace
