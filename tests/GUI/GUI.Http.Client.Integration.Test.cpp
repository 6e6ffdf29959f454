#include "GUI.Http.Client.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

std::string ErrorOf(TGUIHttpClient &Client, TXMLCommand Command, const TCommandNames &Names = {},
                    const TCommandValues &Values = {}) {
  try {
    Client.Execute(Command, Names, Values);
    return "no error";
  } catch (const EHttpException &E) {
    return E.what();
  }
}

} // namespace

TEST(HttpClientWithAgent, LoginPasswordChangeAndCommandFailures) {
  TAgentProcess Agent;
  Agent.Start();
  TGUIHttpClient Client;
  Client.SetHost("127.0.0.1:" + std::to_string(Agent.Port()));

  Client.Execute(XmlSessionSetup, {}, {});
  EXPECT_EQ(Client.Reader().ReadString("version"), GetAppVersion());
  EXPECT_FALSE(Client.Reader().ReadString("nodename").empty());

  // A password outside ASCII travels as UTF-8 and logs in.
  const std::string Password = "p\xc3\xa4ss w\xc3\xb6rd";
  Client.Execute(XmlSetSettings, {"password", "speed", "uptime", "interval", "ping"},
                 {Password, false, true, 30, 10});
  EXPECT_EQ(ErrorOf(Client, XmlGetStatus), "Incorrect password");
  const int Before = Client.ConnectionCount();
  Client.SetPassword(Password);
  EXPECT_EQ(ErrorOf(Client, XmlGetStatus), "no error");
  EXPECT_EQ(Client.ConnectionCount(), Before + 1) << "403 closed the connection";

  EXPECT_EQ(ErrorOf(Client, XmlInvalidCommand), "Unimplemented command");
  EXPECT_EQ(ErrorOf(Client, XmlGetPeriodInfo, {"date-lo", "date-hi"},
                    {TCommandValue::Date(MakeDate(2024, 5, 1)),
                     TCommandValue::Date(MakeDate(2024, 5, 31) + MakeTime(23, 59, 59))}),
            "no error");
  EXPECT_EQ(Client.ConnectionCount(), Before + 1) << "a failed command keeps the connection";
  EXPECT_EQ(Agent.Stop(), 0);
}
