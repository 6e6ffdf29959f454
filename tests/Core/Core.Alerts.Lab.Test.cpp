// The whole alert path on a real network: the uptime monitor pings the lab's
// responder, its results go through the alert evaluation, the program runs and the
// e-mail reaches a real SMTP server over TLS.
#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Email.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "IPUtil.h"
#include "NetLab.h"
#include "SmtpServer.h"
#include "TempJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Joins the real parts into one chain: monitor, measurement sink, alert buffers, then program and
// mail dispatcher. A test calls SetAlerts first and StartMonitor after it, so the alerts are in
// place for the first ping.
class AlertLab : public testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    Journal = std::make_unique<TTempJournal>();
    // Alert programs come from the test's folder, like /etc/vantor/alerts.
    Alerts = std::make_unique<TAlertList>(Journal->Db());
    TAlertActionRules Rules = TAlertActionRules::FromConfig(TAgentConfig());
    // The other rules keep the values of a default configuration.
    Rules.ProgramDir = Journal->Dir();
    Buffers = std::make_unique<TAlertBuffers>(*Alerts, Rules);
    Lab = std::make_unique<TNetLab>();
    // Side A, in "cli", is where the monitor pings from; side B, in "srv", holds the responder.
    Link = Lab->Connect(Lab->AddNamespace("cli"), Lab->AddNamespace("srv"));
    Responder = std::make_unique<TIcmpResponder>(Link.NamespaceB);
    // Answers come after 20 ms unless a test scripts or sets something else.
    Responder->SetDefault(TIcmpAction::Reply(20));
    Smtp = std::make_unique<TSmtpServer>();
    TMailDispatcher::TOptions Options;
    // The dispatcher asks through this callback while tests set or remove the monitor, hence the
    // lock. Without a monitor the connection counts as up.
    Options.ConnectionUp = [this] {
      std::lock_guard Guard(MonitorLock);
      return !Monitor || Monitor->ConnectionKnownUp();
    };
    // Needs the SMTP server to exist, since the relay settings come from it.
    Mail = std::make_unique<TMailDispatcher>(TMailRelay::FromConfig(Smtp->MailConfig()), Options);
    Buffers->SetDispatchers(Mail.get(), nullptr);
  }
  void TearDown() override {
    {
      // Moved out under the lock but destroyed after its release: a ConnectionUp call sees either
      // the whole monitor or none, and does not wait for the destructor.
      std::unique_ptr<TUptimeMonitor> Stopped;
      {
        std::lock_guard Guard(MonitorLock);
        Stopped = std::move(Monitor);
      }
    }
    if (Buffers) // null when the set-up skipped the test
      Buffers->SetDispatchers(nullptr, nullptr);
    Mail.reset();
    // From here on users go before what they use: Buffers was built on Alerts, and Alerts on the
    // journal's database.
    Buffers.reset();
    Alerts.reset();
    Smtp.reset();
    Responder.reset();
    Lab.reset();
    Journal.reset();
  }
  // Brings the alerts in as JSON, the way a stored list is read, so the caller's items stay its
  // own. The lock covers the change and the save and is released before Updated.
  void SetAlerts(const std::vector<TAlertItem *> &Items) {
    {
      TLockGuard Lock(*Alerts);
      Alerts->SetAsJson(ManagedListToJson(Items));
      Alerts->Save();
    }
    Alerts->Updated();
  }
  void StartMonitor() {
    // Switches this thread into the agent side's namespace while the monitor is created, so that
    // its pings leave from there.
    TNetNsScope In(Link.NamespaceA);
    TUptimeOptions Options;
    Options.Targets = {Link.AddressB4};
    // One second between pings; the timings in the tests rest on it.
    Options.PingInterval = [] { return 1; };
    Options.Sink = AgentMeasurementSink(*Buffers);
    // Built before MonitorLock is taken, which then covers just the handover of the pointer.
    auto Started = std::make_unique<TUptimeMonitor>(Journal->Db(), std::move(Options));
    std::lock_guard Guard(MonitorLock);
    Monitor = std::move(Started);
  }
  // Leaves the limits of the alert type to the caller.
  static TAlertItem MailAlert(TAlertType Type) {
    TAlertItem Alert;
    Alert.SetAlertType(Type);
    Alert.SendMail().SetEnabled(true);
    Alert.SendMail().SetTarget("noc@example.org");
    return Alert;
  }
  std::vector<std::string> Subjects() {
    std::vector<std::string> Result;
    // This Mail is an accepted message and hides the dispatcher member of that name.
    for (const auto &Mail : Smtp->Accepted())
      Result.push_back(MailHeader(Mail.Data, "Subject"));
    return Result;
  }

  std::unique_ptr<TTempJournal> Journal;
  std::unique_ptr<TAlertList> Alerts;
  std::unique_ptr<TAlertBuffers> Buffers;
  std::unique_ptr<TNetLab> Lab;
  TVethLink Link;
  std::unique_ptr<TIcmpResponder> Responder;
  std::unique_ptr<TSmtpServer> Smtp;
  std::unique_ptr<TMailDispatcher> Mail;
  // The monitor the dispatcher asks whether the connection is up.
  std::mutex MonitorLock;
  std::unique_ptr<TUptimeMonitor> Monitor;
  const std::string Host = GetLocalComputerName();
};

} // namespace

TEST_F(AlertLab, SlowPingRunsTheProgramAndDeliversTheMail) {
  std::string Script = Journal->Dir() + "/alert.sh";
  std::string Marker = Journal->Dir() + "/alert ran";
  {
    std::ofstream File(Script);
    // Writes its first argument into the file named by the second.
    File << "#!/bin/sh\necho \"$1\" > \"$2\"\n";
  }
  ::chmod(Script.c_str(), 0755);
  TAlertItem Alert = MailAlert(atPingTime);
  // The default answer takes 20 ms, so the very first one is above 5 ms and fires.
  Alert.PingTime().SetPingTime(5);
  Alert.PingTime().SetCount(1);
  Alert.Execute().SetEnabled(true);
  // The quotes keep each path one argument; the marker's name has a space in it.
  Alert.Execute().SetFileName("\"" + Script + "\" slow \"" + Marker + "\"");
  SetAlerts({&Alert});

  StartMonitor();
  // The first cycle's mail comes within about two seconds; the limit is a hang guard.
  ASSERT_TRUE(Smtp->WaitForAccepted(1, 20s));
  // The program runs independently of the mail, so its file may come later; waits up to 300 times
  // 10 ms, about 3 s.
  for (int I = 0; I < 300 && !std::filesystem::exists(Marker); ++I)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(Marker));

  auto Mail = Smtp->Accepted()[0];
  EXPECT_EQ(Mail.Recipients, std::vector<std::string>{"noc@example.org"});
  EXPECT_EQ(MailHeader(Mail.Data, "Subject"), "[" + Host + "] Ping time alert");
  std::string Body = MailBody(Mail.Data);
  EXPECT_NE(Body.find(" ms "), std::string::npos) << Body;
  // The description of the alert follows the "--" line.
  EXPECT_NE(Body.find("--\r\nPing time is above 5 ms in 1 test\r\n"), std::string::npos) << Body;
}

TEST_F(AlertLab, EndOfADownPeriodSendsTheDowntimeMail) {
  TAlertItem Alert = MailAlert(atDowntime);
  // With a limit of 0 an outage of any measurable length is enough.
  Alert.Downtime().SetDowntime(0);
  SetAlerts({&Alert});
  // Cycle 1 answers, cycles 2 and 3 are lost (a second each), cycle 4 answers.
  Responder->Script({TIcmpAction::Reply(1), TIcmpAction::Drop(), TIcmpAction::Drop()});
  StartMonitor();
  ASSERT_TRUE(Smtp->WaitForAccepted(1, 30s)); // about 4 s; the limit is a hang guard
  // Comparing the whole list also shows that no second mail came with it.
  EXPECT_EQ(Subjects(), std::vector<std::string>{"[" + Host + "] Downtime alert"});
  std::string Body = MailBody(Smtp->Accepted()[0].Data);
  // The spaces are column padding and part of the expected text; the "..." row follows the first
  // failed ping.
  EXPECT_NE(Body.find("Ping failed         \r\n...                            ...      "),
            std::string::npos)
      << Body;
  EXPECT_NE(Body.find("\r\nDuration                       "), std::string::npos) << Body;
  EXPECT_NE(Body.find(" seconds         "), std::string::npos) << Body;
  EXPECT_NE(Body.find("--\r\nDowntime is more than 0 seconds\r\n"), std::string::npos) << Body;
}

TEST_F(AlertLab, RecoveryNoticesFollowTheAlertsWhenTheLineComesBack) {
  // One program for both alerts: it notes which alert called and which notice it is.
  std::string Script = Journal->Dir() + "/notice.sh";
  std::string Log = Journal->Dir() + "/notices";
  {
    std::ofstream File(Script);
    // Appends, since four runs share the log; a run leaves a line such as "ping alert" or "ping
    // recovery".
    File << "#!/bin/sh\necho \"$1 $VANTOR_EVENT\" >> \"$2\"\n";
  }
  ::chmod(Script.c_str(), 0755);
  // The name is passed to the script as its first argument and tells the two alerts apart in the
  // log.
  auto WithRecovery = [&](TAlertType Type, const std::string &Name) {
    TAlertItem Alert = MailAlert(Type);
    Alert.SetRecovery(true);
    Alert.Execute().SetEnabled(true);
    Alert.Execute().SetFileName("\"" + Script + "\" " + Name + " \"" + Log + "\"");
    return Alert;
  };
  TAlertItem Slow = WithRecovery(atPingTime, "ping");
  // 15 ms lies between the slow answer of 40 ms, which fires the alert, and the immediate ones,
  // which end it.
  Slow.PingTime().SetPingTime(15);
  Slow.PingTime().SetCount(1);
  TAlertItem Down = WithRecovery(atDowntime, "downtime");
  Down.Downtime().SetDowntime(0);
  SetAlerts({&Slow, &Down});
  // A slow answer, three lost cycles (a second each), then fast answers.
  Responder->SetDefault(TIcmpAction::Reply(0));
  Responder->Script(
      {TIcmpAction::Reply(40), TIcmpAction::Drop(), TIcmpAction::Drop(), TIcmpAction::Drop()});
  StartMonitor();
  // About 6 s; the limit is a hang guard.
  ASSERT_TRUE(Smtp->WaitForAccepted(4, 60s)) << testing::PrintToString(Subjects());

  const std::string Prefix = "[" + Host + "] ";
  // Gives the size of the list when the line is missing.
  auto Position = [](const std::vector<std::string> &Lines, const std::string &Line) {
    return std::find(Lines.begin(), Lines.end(), Line) - Lines.begin();
  };
  std::vector<std::string> Titles = Subjects();
  // Two alerts with a recovery each; a fifth mail would fail here.
  ASSERT_EQ(Titles.size(), 4u);
  struct TCase {
    std::string Name, Fired, Back;
  };
  for (const TCase &Case :
       {TCase{"ping", "Ping time alert", "Ping time alert: back to normal"},
        TCase{"downtime", "Downtime alert", "Downtime alert: back to normal"}}) {
    auto Fired = Position(Titles, Prefix + Case.Fired), Back = Position(Titles, Prefix + Case.Back);
    EXPECT_LT(Fired, Back) << Case.Name << ": " << testing::PrintToString(Titles);
    // A missing title has position 4, so this proves that the recovery is there, and the check
    // before it then proves the same for the alert.
    EXPECT_LT(Back, 4) << Case.Name << ": " << testing::PrintToString(Titles);
  }

  // The downtime alert spoke while the line was still down (its outage was shorter
  // then); its notice tells how long the whole outage lasted.
  auto Body = [&](const std::string &Title) {
    // The subjects were read from the same list in the same order, so a position in Titles is also
    // the mail's index.
    return MailBody(Smtp->Accepted()[Position(Titles, Prefix + Title)].Data);
  };
  // Takes the number from a line like "Duration    3 seconds"; -1 when there is none, which the
  // lower bound below rejects.
  auto Seconds = [](const std::string &Text) {
    std::smatch Match;
    return std::regex_search(Text, Match, std::regex("\r\nDuration +([0-9]+) seconds"))
               ? std::stoi(Match[1])
               : -1;
  };
  std::string Fired = Body("Downtime alert");
  std::string Back = Body("Downtime alert: back to normal");
  EXPECT_GE(Seconds(Fired), 1) << Fired;
  // The alert was written during the outage and the recovery after it, so the second duration has
  // to be longer.
  EXPECT_LT(Seconds(Fired), Seconds(Back)) << Fired << Back;
  EXPECT_EQ(Fired.find("Connection back"), std::string::npos) << Fired;
  EXPECT_NE(Back.find(" Connection back"), std::string::npos) << Back;
  EXPECT_NE(Back.find("--\r\nBack to normal: Downtime is more than 0 seconds\r\n"),
            std::string::npos)
      << Back;
  std::string Fast = Body("Ping time alert: back to normal");
  EXPECT_NE(Fast.find("--\r\nBack to normal: Ping time is above 15 ms in 1 test\r\n"),
            std::string::npos)
      << Fast;

  // The program heard of each alert, then of its recovery.
  std::vector<std::string> Events;
  // Reads the log anew in each round, up to about 3 s, because the programs may finish after the
  // last mail.
  for (int I = 0; I < 300 && Events.size() < 4; ++I) {
    std::this_thread::sleep_for(10ms);
    Events.clear();
    std::ifstream File(Log);
    for (std::string Line; std::getline(File, Line);)
      Events.push_back(Line);
  }
  // Checks the order within one alert; lines of the two alerts may mix.
  for (const std::string Name : {"ping", "downtime"})
    EXPECT_LT(Position(Events, Name + " alert"), Position(Events, Name + " recovery"))
        << testing::PrintToString(Events);
  EXPECT_EQ(Events.size(), 4u) << testing::PrintToString(Events);
}
