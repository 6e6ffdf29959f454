// The verdicts of a real vtragent: the agent runs in a lab namespace and pings the lab's
// responder, which stops answering for a while. Nothing probes the path's layers there,
// so every down period is "unknown" with its reason; its verdict row meets its DOWNTIME
// row, the journal tells of it, XmlGetPath shows it while it runs, and a downtime alert's
// webhook notice carries it. An agent killed
// during the outage gets the verdict back with the period at its next start.

#include "Common.Alerts.h"
#include "Core.DB.h"
#include "HttpTestClient.h"
#include "NetLab.h"
#include "TestSupport.h"
#include "WebhookReceiver.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

class VerdictLab : public testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    Lab = std::make_unique<TNetLab>();
    Link = Lab->Connect(Lab->AddNamespace("agent"), Lab->AddNamespace("target"));
    Responder = std::make_unique<TIcmpResponder>(Link.NamespaceB);
    Responder->SetDefault(TIcmpAction::Reply(0));
    {
      // A ping every second, no speed tests.
      TDatabase Db(Data.Path());
      TLockGuard Lock(Db);
      Db.ExecSQL("INSERT OR REPLACE INTO CONFIG VALUES ('uptime.interval', 1);"
                 "INSERT OR REPLACE INTO CONFIG VALUES ('speed.enabled', 0)");
    }
    TAgentOptions Options;
    Options.DataDir = Data.Path();
    Options.Targets = {Link.AddressB4};
    Options.Wrapper = {"/usr/sbin/ip", "netns", "exec", Link.NamespaceA};
    Agent = std::make_unique<TAgentProcess>(Options);
  }
  // The agent's answer to Command; its command server listens in the lab namespace.
  std::string Answer(TXMLCommand Command,
                     const std::vector<std::pair<std::string, std::string>> &Values = {}) {
    TNetNsScope In(Link.NamespaceA);
    TCurlClient Client(Agent->Port());
    return Client.Post(CommandRequest(Command, Values), "kovel", "").Body;
  }
  std::vector<std::vector<std::string>> Rows(const std::string &SQL) {
    return TSQLiteReader(Agent->DatabasePath()).Rows(SQL);
  }
  // A downtime alert of 1 s whose webhook notices go to a receiver in the agent's namespace.
  void AddDowntimeWebhook() {
    {
      TNetNsScope In(Link.NamespaceA);
      Receiver = std::make_unique<TWebhookReceiver>();
    }
    TAlertItem Alert;
    Alert.SetAlertType(atDowntime);
    Alert.Downtime().SetDowntime(1);
    Alert.Webhook().SetEnabled(true);
    Alert.Webhook().SetUrl(Receiver->BaseUrl() + "/hook");
    TDatabase Db(Data.Path());
    TLockGuard Lock(Db);
    TSQLiteQuery Query(Db, "INSERT OR REPLACE INTO CONFIG VALUES ('json.alert', ?)");
    Db.SetParamAsString(1, ManagedListToJson(std::vector<const TAlertItem *>{&Alert}));
    Db.Exec();
    Query.Free();
  }
  bool OutageIs(const std::string &Outage) {
    return Answer(XmlGetPath).find("<outage><state>" + Outage) != std::string::npos;
  }
  // The verdict rows of down periods next to their DOWNTIME rows.
  std::vector<std::vector<std::string>> Joined() {
    return Rows("SELECT D.DAY, D.STARTED, D.DURATION, V.DURATION, V.VERDICT, V.UNKNOWN, "
                "V.REASON FROM DOWNTIME D LEFT JOIN OUTAGE_VERDICT V ON V.DAY = D.DAY AND "
                "V.STARTED = D.STARTED AND V.KIND = 'down' ORDER BY D.DAY, D.STARTED");
  }
  void ExpectJudged(const std::vector<std::string> &Row) {
    ASSERT_EQ(Row.size(), 7u);
    EXPECT_EQ(Row[3], Row[2]); // the DURATION of DOWNTIME
    EXPECT_EQ(Row[4], "unknown");
    EXPECT_EQ(Row[5], Row[2]);
    EXPECT_EQ(Row[6], "not measured");
  }

  TTempDir Data{"vtr-data"};
  std::unique_ptr<TNetLab> Lab;
  TVethLink Link;
  std::unique_ptr<TIcmpResponder> Responder;
  std::unique_ptr<TAgentProcess> Agent;
  std::unique_ptr<TWebhookReceiver> Receiver;
};

} // namespace

TEST_F(VerdictLab, ADownPeriodWithoutLayerProbesIsUnknownWithItsReason) {
  AddDowntimeWebhook();
  Agent->Start();
  // Each wait is a few cycles; the limits are hang guards.
  ASSERT_TRUE(WaitUntil([&] { return OutageIs("up</state><verdict/><text/>"); }));
  Responder->SetDefault(TIcmpAction::Drop());
  ASSERT_TRUE(WaitUntil(
      [&] { return OutageIs("down</state><verdict>unknown</verdict><text>not measured"); }));
  Responder->SetDefault(TIcmpAction::Reply(0));
  ASSERT_TRUE(WaitUntil([&] { return !Rows("SELECT 1 FROM OUTAGE_VERDICT").empty(); }));
  ASSERT_TRUE(OutageIs("up"));

  const auto Periods = Joined();
  ASSERT_EQ(Periods.size(), 1u);
  ExpectJudged(Periods[0]);
  const std::string Line =
      "Down period " + Periods[0][1] + ", " + Periods[0][2] + " s: unknown (not measured)";
  EXPECT_TRUE(Agent->WaitForEvent(Line)) << Line;
  // Every lost cycle counts in its hour, as unknown.
  EXPECT_EQ(Rows("SELECT SUM(HOME + PROVIDER + BEYOND) FROM HOUR_VERDICT")[0][0], "0");
  EXPECT_NE(Rows("SELECT SUM(UNKNOWN) FROM HOUR_VERDICT")[0][0], "0");
  const std::string Outages =
      Answer(XmlGetOutages, {{"date-lo", Periods[0][0]}, {"date-hi", Periods[0][0]}});
  EXPECT_NE(Outages.find("<item><day>" + Periods[0][0] + "</day><started>" + Periods[0][1] +
                         "</started><kind>down</kind><duration>" + Periods[0][2] +
                         "</duration><verdict>unknown</verdict>"),
            std::string::npos)
      << Outages;
  // The notice goes once the line is back; the limit is a hang guard.
  ASSERT_TRUE(Receiver->WaitFor(1, 20s));
  const auto Notice = nlohmann::json::parse(Receiver->Requests()[0].Body);
  EXPECT_EQ(Notice["verdict"], nlohmann::json::parse(R"j({"key":"unknown",)j"
                                                     R"j("text":"unknown (not measured)"})j"))
      << Notice;
  EXPECT_EQ(Agent->Stop(), 0);
}

TEST_F(VerdictLab, AnAgentKilledDuringAnOutageGetsItsVerdictBackAtTheNextStart) {
  Agent->Start();
  ASSERT_TRUE(WaitUntil([&] { return OutageIs("up"); }));
  Responder->SetDefault(TIcmpAction::Drop());
  ASSERT_TRUE(WaitUntil([&] {
    return !Rows("SELECT 1 FROM CONFIG WHERE PARAM_NAME = 'verdict.down'").empty() &&
           !Rows("SELECT 1 FROM CONFIG WHERE PARAM_NAME = 'uptime.down'").empty();
  }));
  ASSERT_EQ(::kill(Agent->Pid(), SIGKILL), 0);
  ASSERT_NE(Agent->WaitForExit(20s), -1); // hang guard
  Responder->SetDefault(TIcmpAction::Reply(0));
  Agent->Start();
  ASSERT_TRUE(WaitUntil([&] { return !Rows("SELECT 1 FROM OUTAGE_VERDICT").empty(); }));
  const auto Periods = Joined();
  ASSERT_EQ(Periods.size(), 1u);
  ExpectJudged(Periods[0]);
  EXPECT_TRUE(Rows("SELECT 1 FROM CONFIG WHERE PARAM_NAME = 'verdict.down'").empty());
  EXPECT_EQ(Agent->Stop(), 0);
}
