// The real agent under bad input: it answers or closes, keeps serving consoles,
// keeps measuring, and loses nothing it stored.

#include "Common.Streaming.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string Post(const std::string &Head, const std::string &Body) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + Head +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

long Cycles(TAgentProcess &Agent) {
  TSQLiteReader Db(Agent.DatabasePath());
  return std::atol(Db.Value("SELECT SUM(PING_COUNT + LOST_COUNT) FROM UPTIME").c_str());
}

} // namespace

TEST(AgentUnderBadInput, AnswersOrClosesAndKeepsMeasuring) {
  TTempDir Data("vtr-badinput");
  {
    // A new database has an empty password. Ping every second from the next start.
    TAgentOptions Options;
    Options.DataDir = Data.Path();
    TAgentProcess First(Options);
    First.Start();
    TCurlClient Console(First.Port());
    THttpAnswer Answer = Console.Post(CommandRequest(XmlSetSettings, {{"password", "pw"},
                                                                      {"speed", "0"},
                                                                      {"uptime", "1"},
                                                                      {"interval", "30"},
                                                                      {"ping", "1"}}),
                                      "kovel", "");
    ASSERT_NE(Answer.Body.find("<value>1</value>"), std::string::npos) << Answer.Body;
    ASSERT_EQ(First.Stop(), 0);
  }
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  TAgentProcess Agent(Options);
  Agent.Start();
  TCurlClient Console(Agent.Port());
  ASSERT_TRUE(Agent.WaitForEvent("Vantor has started"));
  const std::string Login = "Authorization: " + BasicAuthorization("kovel", "pw") + "\r\n";

  // A flood of idle connections and of requests that never finish, from 20 other
  // addresses (one address may hold only 16).
  std::vector<std::unique_ptr<TRawConnection>> Flood;
  for (int I = 0; I < 300; ++I) {
    Flood.push_back(std::make_unique<TRawConnection>(Agent.Port(), "127.0.0.1",
                                                     "127.0.0." + std::to_string(2 + I / 15)));
    if (I % 3 == 1)
      Flood.back()->Send("POST / HTTP/1.1\r\nHost: x\r\n" + Login +
                         "Content-Length: 1000\r\n\r\n<r");
    if (I % 3 == 2)
      Flood.back()->Send("POST / HTTP/1.1\r\nHost");
  }
  const long Before = Cycles(Agent);

  struct {
    const char *What;
    std::string Request;
    int Status;
  } Cases[] = {
      // Refused from the head alone: the client need not send the body.
      {"over the body limit",
       "POST / HTTP/1.1\r\nHost: x\r\n" + Login + "Content-Length: 17000000\r\n\r\n", 413},
      {"not a document", Post(Login, "\x01\x02\xFF garbage"), 500},
      {"JSON", Post(Login, "{\"command\":\"XmlReset\"}"), 500},
      {"empty", Post(Login, ""), 500},
  };
  for (const auto &C : Cases) {
    TRawConnection Connection(Agent.Port());
    Connection.Send(C.Request);
    EXPECT_EQ(Connection.ReadAnswer().Status, C.Status) << C.What;
  }
  // Consoles are served at once meanwhile. The bound is a hang guard: a console stuck
  // behind the flood would wait for its request time-out (10 s).
  for (int I = 0; I < 5; ++I) {
    auto Started = std::chrono::steady_clock::now();
    EXPECT_EQ(Console.Post(CommandRequest(XmlGetStatus), "kovel", "pw").Status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - Started, 5s);
    std::this_thread::sleep_for(450ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return Cycles(Agent) - Before >= 2; }))
      << "the uptime monitor stopped during the flood";

  Flood.clear();
  EXPECT_TRUE(Agent.Running());
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  TSQLiteReader Db(Agent.DatabasePath());
  EXPECT_EQ(Db.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Vantor has stopped'"), "2");
  EXPECT_EQ(Db.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.interval'"), "1");
  EXPECT_GE(std::atol(Db.Value("SELECT SUM(PING_COUNT) FROM UPTIME").c_str()), 3);
}
