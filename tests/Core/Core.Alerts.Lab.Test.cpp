// The whole alert path on a real network: the uptime monitor pings the lab's
// responder, its results go through the alert evaluation, the program runs and the
// e-mail reaches a real SMTP server over TLS.
#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.Email.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "IPUtil.h"
#include "NetLab.h"
#include "SmtpServer.h"
#include "TempJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

class AlertLab : public testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    Journal = std::make_unique<TTempJournal>();
    Settings = new TSettings();
    Settings->SetPingInterval(1);
    Lab = std::make_unique<TNetLab>();
    Link = Lab->Connect(Lab->AddNamespace("cli"), Lab->AddNamespace("srv"));
    Responder = std::make_unique<TIcmpResponder>(Link.NamespaceB);
    Responder->SetDefault(TIcmpAction::Reply(20));
    Smtp = std::make_unique<TSmtpServer>();
    MailDispatcher = new TMailDispatcher(TMailRelay::FromConfig(Smtp->MailConfig()));
  }
  void TearDown() override {
    FreeAndNil(UptimeMonitor);
    FreeAndNil(MailDispatcher);
    {
      TLockGuard Lock(*AlertList);
      AlertList->Clear();
    }
    FreeAndNil(Settings);
    AgentConfig.AlertProgramDir = TAgentConfig().AlertProgramDir;
    Smtp.reset();
    Responder.reset();
    Lab.reset();
    Journal.reset();
  }
  void SetAlerts(const std::vector<TAlertItem *> &Alerts) {
    {
      TLockGuard Lock(*AlertList);
      AlertList->SetAsJson(ManagedListToJson(Alerts));
      AlertList->Save();
    }
    AlertList->Updated();
  }
  void StartMonitor() {
    TNetNsScope In(Link.NamespaceA);
    UptimeMonitor = new TUptimeMonitor(std::vector<std::string>{Link.AddressB4});
  }
  static TAlertItem MailAlert(TAlertType Type) {
    TAlertItem Alert;
    Alert.SetAlertType(Type);
    Alert.SendMail().SetEnabled(true);
    Alert.SendMail().SetTarget("noc@example.org");
    return Alert;
  }
  std::vector<std::string> Subjects() {
    std::vector<std::string> Result;
    for (const auto &Mail : Smtp->Accepted())
      Result.push_back(MailHeader(Mail.Data, "Subject"));
    return Result;
  }

  std::unique_ptr<TTempJournal> Journal;
  std::unique_ptr<TNetLab> Lab;
  TVethLink Link;
  std::unique_ptr<TIcmpResponder> Responder;
  std::unique_ptr<TSmtpServer> Smtp;
  const std::string Host = GetLocalComputerName();
};

} // namespace

TEST_F(AlertLab, SlowPingRunsTheProgramAndDeliversTheMail) {
  std::string Script = Journal->Dir() + "/alert.sh";
  std::string Marker = Journal->Dir() + "/alert ran";
  {
    std::ofstream File(Script);
    File << "#!/bin/sh\necho \"$1\" > \"$2\"\n";
  }
  ::chmod(Script.c_str(), 0755);
  AgentConfig.AlertProgramDir = Journal->Dir();
  TAlertItem Alert = MailAlert(atPingTime);
  Alert.PingTime().SetPingTime(5);
  Alert.PingTime().SetCount(1);
  Alert.Execute().SetEnabled(true);
  Alert.Execute().SetFileName("\"" + Script + "\" slow \"" + Marker + "\"");
  SetAlerts({&Alert});

  auto Start = std::chrono::steady_clock::now();
  StartMonitor();
  ASSERT_TRUE(Smtp->WaitForAccepted(1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  for (int I = 0; I < 300 && !std::filesystem::exists(Marker); ++I)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(Marker));

  auto Mail = Smtp->Accepted()[0];
  EXPECT_EQ(Mail.Recipients, std::vector<std::string>{"noc@example.org"});
  EXPECT_EQ(MailHeader(Mail.Data, "Subject"), "[" + Host + "] Ping time alert");
  std::string Body = MailBody(Mail.Data);
  EXPECT_NE(Body.find(" ms "), std::string::npos) << Body;
  EXPECT_NE(Body.find("--\r\nPing time is above 5 ms in 1 test\r\n"), std::string::npos) << Body;
}

TEST_F(AlertLab, EndOfADownPeriodSendsTheDowntimeMail) {
  TAlertItem Alert = MailAlert(atDowntime);
  Alert.Downtime().SetDowntime(0);
  SetAlerts({&Alert});
  // Cycle 1 answers, cycles 2 and 3 are lost (a second each), cycle 4 answers.
  Responder->Script({TIcmpAction::Reply(1), TIcmpAction::Drop(), TIcmpAction::Drop()});
  StartMonitor();
  ASSERT_TRUE(Smtp->WaitForAccepted(1, 10s));
  EXPECT_EQ(Subjects(), std::vector<std::string>{"[" + Host + "] Downtime alert"});
  std::string Body = MailBody(Smtp->Accepted()[0].Data);
  EXPECT_NE(Body.find("Ping failed         \r\n...                            ...      "),
            std::string::npos)
      << Body;
  EXPECT_NE(Body.find("\r\nDuration                       "), std::string::npos) << Body;
  EXPECT_NE(Body.find(" seconds         "), std::string::npos) << Body;
  EXPECT_NE(Body.find("--\r\nDowntime is more than 0 seconds\r\n"), std::string::npos) << Body;
}
