// The agent's page seen from another computer (a network namespace of its own):
// no login while the agent has no password, then the console's password.

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "Core.Web.Server.h"
#include "HttpTestClient.h"
#include "NetLab.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

constexpr int LabWebPort = 8704;

std::string LabWebLogin(const std::string &Host, const std::string &Password) {
  const std::string Body = "password=" + Password;
  const std::string Address = Host + ":" + std::to_string(LabWebPort);
  return "POST /login HTTP/1.1\r\nHost: " + Address + "\r\nOrigin: http://" + Address +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

int LabJournalCount(TAgentProcess &Agent, const std::string &Prefix) {
  TSQLiteReader Db(Agent.DatabasePath());
  return std::atoi(
      Db.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '" + Prefix + "%'").c_str());
}

} // namespace

TEST(WebPageRemote, NoLoginFromOtherComputersUntilAPasswordIsSet) {
  if (!TNetLab::Available())
    GTEST_SKIP() << "needs root and network namespaces";
  TNetLab Lab;
  const TVethLink Link = Lab.Connect(Lab.AddNamespace("browser"), Lab.AddNamespace("agent"));
  TAgentOptions Options;
  Options.LocalOnly = false;
  // The agent's namespace is its own: the default ports are free there.
  Options.ExtraToml = "[web]\nlisten = \"0.0.0.0:" + std::to_string(LabWebPort) + "\"\n";
  TAgentProcess Agent(Options);
  {
    TNetNsScope In(Link.NamespaceB);
    Agent.Start();
  }
  auto LogIn = [&](const std::string &Password) {
    TNetNsScope In(Link.NamespaceA);
    TRawConnection Browser(LabWebPort, Link.AddressB4);
    Browser.Send(LabWebLogin(Link.AddressB4, Password));
    return Browser.ReadAnswer();
  };
  for (int I = 0; I < 2; ++I) {
    const THttpAnswer Refused = LogIn("");
    EXPECT_EQ(Refused.Status, 403);
    EXPECT_EQ(Refused.Header("set-cookie"), "");
    EXPECT_NE(Refused.Body.find("No login from other computers"), std::string::npos)
        << Refused.Body;
  }
  // One warning for the address, however often it tries.
  EXPECT_TRUE(WaitUntil([&] {
    return LabJournalCount(Agent, "Set a console password: web logins from other computers") >= 1;
  }));
  EXPECT_EQ(LabJournalCount(Agent, "Set a console password: web logins from other computers"), 1);

  {
    // The first password is set from the agent's own machine.
    TNetNsScope In(Link.NamespaceB);
    TCurlClient Console(Agent.Port());
    const THttpAnswer Set = Console.Post(CommandRequest(XmlSetSettings, {{"password", "pw"},
                                                                         {"speed", "0"},
                                                                         {"uptime", "1"},
                                                                         {"interval", "30"},
                                                                         {"ping", "10"}}),
                                         LoginUserName, "");
    ASSERT_NE(Set.Body.find("<value>1</value>"), std::string::npos) << Set.Body;
  }
  EXPECT_EQ(LogIn("wrong").Status, 403);
  // The back-off of the test configuration is a few milliseconds.
  const THttpAnswer Login = LogIn("pw");
  EXPECT_EQ(Login.Status, 303);
  EXPECT_EQ(Login.Header("set-cookie").rfind("vtr_session=", 0), 0u);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}
