// The alert history of a real vtragent: the agent runs in a lab namespace and pings the
// lab's responder, whose slow answers fire a ping time alert; the journal, the table
// ALERT_FIRED (read with plain SQLite) and the answer to XmlGetAlertHistory tell of it.

#include "Common.Alerts.h"
#include "Core.DB.h"
#include "HttpTestClient.h"
#include "NetLab.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

const std::string Bom = "\xEF\xBB\xBF";

class AlertHistoryLab : public testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    Lab = std::make_unique<TNetLab>();
    Link = Lab->Connect(Lab->AddNamespace("agent"), Lab->AddNamespace("target"));
    Responder = std::make_unique<TIcmpResponder>(Link.NamespaceB);
    Responder->SetDefault(TIcmpAction::Reply(0));
    // The agent on the data folder, pinging the responder; not started yet.
    TAgentOptions Options;
    Options.DataDir = Data.Path();
    Options.Targets = {Link.AddressB4};
    Options.Wrapper = {"/usr/sbin/ip", "netns", "exec", Link.NamespaceA};
    Agent = std::make_unique<TAgentProcess>(Options);
  }
  // The database of a console's settings and alert list, before the first start: a
  // ping every second from the start, no speed tests.
  void Prepare(const TAlertItem &Alert) {
    TDatabase Db(Data.Path());
    TLockGuard Lock(Db);
    TSQLiteQuery Query(Db, "INSERT OR REPLACE INTO CONFIG VALUES (?, ?)");
    for (const auto &[Name, Value] : std::vector<std::pair<std::string, std::string>>{
             {"uptime.interval", "1"}, {"speed.enabled", "0"}}) {
      Db.SetParamAsString(1, Name);
      Db.SetParamAsInt(2, std::stoi(Value));
      Db.Exec();
    }
    Db.SetParamAsString(1, "json.alert");
    Db.SetParamAsString(2, ManagedListToJson(std::vector<const TAlertItem *>{&Alert}));
    Db.Exec();
    Query.Free();
  }
  // The agent's answer to Command; its command server listens in the lab namespace.
  std::string Answer(TXMLCommand Command) {
    TNetNsScope In(Link.NamespaceA);
    TCurlClient Client(Agent->Port());
    return Client.Post(CommandRequest(Command), "kovel", "").Body;
  }
  // The journal's lines of fired alerts with their times, oldest first.
  std::vector<std::vector<std::string>> FiredLines() {
    return TSQLiteReader(Agent->DatabasePath())
        .Rows("SELECT MESSAGE_TEXT, MESSAGE_TIME FROM EVENT WHERE MESSAGE_TEXT LIKE "
              "'% alert (%) fired: %' ORDER BY ID");
  }

  TTempDir Data{"vtr-data"};
  std::unique_ptr<TNetLab> Lab;
  TVethLink Link;
  std::unique_ptr<TIcmpResponder> Responder;
  std::unique_ptr<TAgentProcess> Agent;
};

} // namespace

TEST_F(AlertHistoryLab, AnAlertThatFiresTwiceLeavesTwoJournalLinesAndItsLastFiring) {
  const std::string Script = Agent->ProgramDir() + "/slow.sh";
  {
    std::ofstream File(Script);
    File << "#!/bin/sh\nexit 0\n";
  }
  ASSERT_EQ(::chmod(Script.c_str(), 0755), 0);
  TAlertItem Alert;
  Alert.SetAlertType(atPingTime);
  Alert.PingTime().SetPingTime(10);
  Alert.PingTime().SetCount(1);
  Alert.Execute().SetEnabled(true);
  Alert.Execute().SetFileName(Script);
  Prepare(Alert);
  // Two fast cycles while the agent loads its alerts, then slow, fast, slow: two
  // firings, then fast answers only, so no third.
  Responder->Script({TIcmpAction::Reply(0), TIcmpAction::Reply(0), TIcmpAction::Reply(40),
                     TIcmpAction::Reply(0), TIcmpAction::Reply(40)});
  Agent->Start();
  // About five seconds; the limit is a hang guard.
  ASSERT_TRUE(WaitUntil([&] { return FiredLines().size() >= 2; }, std::chrono::seconds(30)));
  ASSERT_EQ(Agent->Stop(), 0);

  const auto Lines = FiredLines();
  ASSERT_EQ(Lines.size(), 2u);
  const std::string Description = "Ping time alert (Ping time is above 10 ms in 1 test) fired: ";
  EXPECT_EQ(Lines[0][0], Description + "program ran");
  // The program ran less than a minute before.
  EXPECT_EQ(Lines[1][0], Description + "program not run");
  const auto Rows = TSQLiteReader(Agent->DatabasePath())
                        .Rows("SELECT GUID, FIRED_TIME, ACTIONS FROM ALERT_FIRED");
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0][0], Alert.Guid().ToString());
  EXPECT_EQ(Rows[0][2], "program not run");
  // The second firing's time: after the first line, not after the second.
  EXPECT_GT(Rows[0][1], Lines[0][1]);
  EXPECT_LE(Rows[0][1], Lines[1][1]);

  // A new start answers the kept firing; the command writes date and time with a "T".
  std::string Time = Rows[0][1];
  Time[10] = 'T';
  Agent->Start();
  EXPECT_EQ(Answer(XmlGetAlertHistory),
            Bom + "<root><alerts><item><guid>" + Alert.Guid().ToString() + "</guid><time>" + Time +
                "</time><actions>program not run</actions></item></alerts>"
                "<command>XmlGetAlertHistory</command><status><value>1</value><message/>"
                "</status></root>");
  EXPECT_EQ(Agent->Stop(), 0);
}
