// The real agent under the attacks a client on the network could try, each with
// what must hold afterwards. Other clients are other loopback addresses
// (127.0.0.2 and up); "remote" attacks need an address that is not loopback at
// all and run the agent in a network namespace of their own (root only). The
// time budgets are shortened through [limits] so that the suite runs in seconds.

#include "Common.Streaming.h"
#include "HttpTestClient.h"
#include "NetLab.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// Budgets of a few hundred milliseconds in place of seconds and minutes.
const char *const QuickLimits = "[limits]\n"
                                "request_timeout = 0.5\n"
                                "idle_timeout = 1\n"
                                "login_delay = 0.05\n"
                                "login_delay_max = 0.4\n"
                                "login_log_interval = 1\n";

// Bounds so wide that only a hang breaks them: timings are the benchmark's.
constexpr auto HangGuard = 20s;

std::string Post(const std::string &Password, const std::string &Body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicAuthorization("kovel", Password) +
         "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

std::string SetSettings(const std::vector<std::pair<std::string, std::string>> &Extra = {}) {
  std::vector<std::pair<std::string, std::string>> Values = {
      {"speed", "0"}, {"uptime", "1"}, {"interval", "30"}, {"ping", "10"}};
  Values.insert(Values.begin(), Extra.begin(), Extra.end());
  return CommandRequest(XmlSetSettings, Values);
}

// A value of /proc/PID/status in KiB (VmHWM: the peak resident memory).
long StatusKiB(pid_t Pid, const std::string &Key) {
  std::ifstream File("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(File, Line))
    if (Line.rfind(Key + ":", 0) == 0)
      return std::atol(Line.c_str() + Key.size() + 1);
  return -1;
}

// Journal rows whose text starts with Prefix, once the tick has stored them: waits for
// AtLeast of them (a hang guard on a busy machine), then a tick more for any that follow.
int JournalLines(TAgentProcess &Agent, const std::string &Prefix, int AtLeast = 1) {
  auto Count = [&] {
    TSQLiteReader Db(Agent.DatabasePath());
    return std::atoi(
        Db.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '" + Prefix + "%'").c_str());
  };
  WaitUntil([&] { return Count() >= AtLeast; });
  std::this_thread::sleep_for(1200ms);
  return Count();
}

// Where the attacker stands and how the agent is reached.
struct TTarget {
  TAgentProcess *Agent = nullptr;
  std::string Host = "127.0.0.1";
  // The attacker's address: another loopback address, or (remote) an address of
  // the namespace AttackerNamespace.
  std::string Source = "127.0.0.2";
  std::string AttackerNamespace, AgentNamespace;
  long PeakBefore = 0; // VmHWM before the attack, KiB
  int MetricsPort = 0; // the metrics endpoint's, when the attack has one
  // Remote: further addresses of the attacker's namespace.
  std::vector<std::string> Sources;

  // Runs Action where the attacker stands.
  template <class TAction> void AsAttacker(TAction Action) {
    std::optional<TNetNsScope> In;
    if (!AttackerNamespace.empty())
      In.emplace(AttackerNamespace);
    Action();
  }
  // A console on the agent's own machine.
  THttpAnswer Console(const std::string &Password, const std::string &Body) {
    std::optional<TNetNsScope> In;
    if (!AgentNamespace.empty())
      In.emplace(AgentNamespace);
    TRawConnection Connection(Agent->Port());
    Connection.Send(Post(Password, Body));
    return Connection.ReadAnswer(false, HangGuard);
  }
  // A connection from From (default: Source) to the agent's port, or to Port.
  std::unique_ptr<TRawConnection> Connect(const std::string &From = std::string(), int Port = 0) {
    return std::make_unique<TRawConnection>(Port ? Port : Agent->Port(), Host,
                                            From.empty() ? Source : From);
  }
  // A scrape of the metrics endpoint from the agent's own machine.
  THttpAnswer Scrape() {
    TRawConnection Connection(MetricsPort);
    Connection.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    return Connection.ReadAnswer(false, HangGuard);
  }
  THttpAnswer Attack(const std::string &Request) {
    THttpAnswer Answer;
    AsAttacker([&] {
      auto Connection = Connect();
      Connection->Send(Request);
      Answer = Connection->ReadAnswer();
    });
    return Answer;
  }
};

struct TAttack {
  const char *Tag; // the test's name
  const char *Name;
  bool Remote;
  std::string Limits;
  // Runs before the attack (for example sets a password).
  std::function<void(TTarget &)> Prepare;
  std::function<void(TTarget &)> Run;
  // What must hold afterwards.
  std::function<void(TTarget &)> Holds;
  // The agent also serves the metrics endpoint (on 127.0.0.1).
  bool Metrics = false;
};

// Test names show the attack, not the bytes of the row.
void PrintTo(const TAttack &Attack, std::ostream *Out) {
  *Out << Attack.Name;
}

// A request whose head is Size bytes or more of header lines of LineSize bytes.
std::string HeaderLines(size_t Size, size_t LineSize = 1000) {
  std::string Head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string Line = "X-Pad: " + std::string(LineSize - 9, 'a') + "\r\n";
  while (Head.size() < Size)
    Head += Line;
  return Head + "\r\n";
}

// Header flood connections: each sends Size bytes of header lines and must get 431
// and be closed.
void FloodHeads(TTarget &T, int Count, int Port) {
  std::vector<std::unique_ptr<TRawConnection>> Connections;
  const std::string Flood = HeaderLines(80 * 1024);
  for (int I = 0; I < Count; ++I) {
    Connections.push_back(T.Connect("127.0.0." + std::to_string(2 + I / 16), Port));
    Connections.back()->Send(Flood);
  }
  int Refused = 0, Closed = 0;
  for (auto &Connection : Connections) {
    Refused += Connection->ReadAnswer(false, HangGuard).Status == 431;
    Closed += Connection->WaitClosed(HangGuard);
  }
  EXPECT_EQ(Refused, Count) << "431 from the head, whatever the credentials";
  EXPECT_EQ(Closed, Count) << "and the connection closed";
}

// Peak resident memory grew by less than Limit KiB since the attack began.
void ExpectPeakGrowthBelow(TTarget &T, long Limit, const char *Why) {
  // The sanitizers of the test build inflate memory, so the test bounds the
  // growth; the benchmark shows the peak of the optimised program.
  const long Growth = StatusKiB(T.Agent->Pid(), "VmHWM") - T.PeakBefore;
  std::printf("peak resident memory grew by %ld KiB\n", Growth);
  EXPECT_LT(Growth, Limit) << "KiB; " << Why;
}

std::string ChunkedBody(const std::string &Body) {
  char Size[32];
  std::snprintf(Size, sizeof Size, "%zx", Body.size());
  return std::string(Size) + "\r\n" + Body + "\r\n0\r\n\r\n";
}

// Malformed framing and misplaced credentials, each with the right password.
void RefuseMalformedRequests(TTarget &T) {
  const std::string Body = CommandRequest(XmlSessionSetup);
  const std::string Length = std::to_string(Body.size());
  auto Request = [&](const std::string &Headers, const std::string &Content,
                     const std::string &Target = "/",
                     const std::string &Authorization = BasicAuthorization("kovel", "pw")) {
    return "POST " + Target + " HTTP/1.1\r\nHost: x\r\n" +
           (Authorization.empty() ? "" : "Authorization: " + Authorization + "\r\n") + Headers +
           "\r\n" + Content;
  };
  std::string HundredLines =
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicAuthorization("kovel", "pw") +
      "\r\nContent-Length: " + Length + "\r\n";
  for (int I = 3; I < 100; ++I)
    HundredLines += "X-Line: " + std::to_string(I) + "\r\n";
  const std::string HundredAndOne = HundredLines + "X-Line: 100\r\n\r\n" + Body;
  HundredLines += "\r\n" + Body;
  struct {
    const char *What;
    std::string Request;
    int Status;
  } Cases[] = {
      {"one Content-Length", Request("Content-Length: " + Length + "\r\n", Body), 200},
      {"chunked", Request("Transfer-Encoding: chunked\r\n", ChunkedBody(Body)), 200},
      {"100 header lines", HundredLines, 200},
      {"101 header lines", HundredAndOne, 431},
      {"a head over 64 KiB", HeaderLines(65 * 1024, 4000), 431},
      {"two Content-Length",
       Request("Content-Length: " + Length + "\r\nContent-Length: " + Length + "\r\n", Body), 400},
      {"a list as Content-Length",
       Request("Content-Length: " + Length + ", " + Length + "\r\n", Body), 400},
      {"a signed Content-Length", Request("Content-Length: +" + Length + "\r\n", Body), 400},
      {"a Content-Length with letters", Request("Content-Length: " + Length + "x\r\n", Body), 400},
      {"Content-Length beside chunked",
       Request("Content-Length: " + Length + "\r\nTransfer-Encoding: chunked\r\n",
               ChunkedBody(Body)),
       400},
      {"another transfer coding",
       Request("Transfer-Encoding: gzip, chunked\r\n", ChunkedBody(Body)), 501},
      {"chunked in capitals", Request("Transfer-Encoding: Chunked\r\n", ChunkedBody(Body)), 501},
      {"two Transfer-Encoding",
       Request("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ChunkedBody(Body)),
       501},
      {"two Content-Length waiting for 100 Continue",
       Request("Expect: 100-continue\r\nContent-Length: 5\r\nContent-Length: 6\r\n", ""), 400},
      {"credentials in the query",
       Request("Content-Length: " + Length + "\r\n", Body, "/?user=kovel&pass=pw", ""), 400},
      {"query credentials beside the header",
       Request("Content-Length: " + Length + "\r\n", Body, "/?pass=pw"), 400},
  };
  for (const auto &C : Cases) {
    auto Connection = T.Connect();
    Connection->Send(C.Request);
    EXPECT_EQ(Connection->ReadAnswer(false, HangGuard).Status, C.Status) << C.What;
    if (C.Status != 200) {
      EXPECT_TRUE(Connection->WaitClosed(HangGuard)) << C.What << ": the connection ends";
    }
  }
}

// Wrong passwords from every address of T.Sources, Connections keep-alive
// connections each, while a console on the agent's machine asks for its status.
void GuessFromManyAddresses(TTarget &T, int Connections) {
  std::atomic<bool> Stop{false};
  std::atomic<int> Guesses{0};
  std::vector<std::thread> Guessers;
  const std::string Guess = Post("guess", CommandRequest(XmlSessionSetup));
  const auto Started = TClock::now();
  for (const std::string &From : T.Sources)
    for (int C = 0; C < Connections; ++C)
      Guessers.emplace_back([&, From] {
        TNetNsScope In(T.AttackerNamespace);
        while (!Stop) {
          auto Connection = T.Connect(From);
          for (;;) {
            Connection->Send(Guess);
            // Not answered soon (waiting for its turn) or closed (evicted): a new
            // connection.
            const int Status = Connection->ReadAnswer(false, 1s).Status;
            if (Status != 403 || Stop)
              break;
            ++Guesses;
          }
        }
      });
  std::this_thread::sleep_for(500ms);
  for (int I = 0; I < 5; ++I) {
    const auto Asked = TClock::now();
    EXPECT_EQ(T.Console("pw", CommandRequest(XmlGetStatus)).Status, 200) << "request " << I;
    // A hang guard; the benchmark measures the console's latency meanwhile.
    EXPECT_LT(TClock::now() - Asked, HangGuard);
    std::this_thread::sleep_for(100ms);
  }
  Stop = true;
  for (auto &Guesser : Guessers)
    Guesser.join();
  // At most 4 checks a second for all of them together (and a burst of 4), not
  // one per address and back-off step; a second of slack for the last answers.
  const double Seconds = std::chrono::duration<double>(TClock::now() - Started).count() + 1;
  std::printf("%d wrong guesses answered in %.1f s\n", Guesses.load(), Seconds);
  EXPECT_LE(Guesses, 4 * Seconds + 4);
}

void SetPassword(TTarget &Target) {
  ASSERT_NE(Target.Console("", SetSettings({{"password", "pw"}})).Body.find("<value>1</value>"),
            std::string::npos);
}

const TAttack Attacks[] = {
    {"RemoteEmptyPassword", "remote login with the empty password runs nothing", true, QuickLimits,
     nullptr,
     [](TTarget &T) {
       const std::string Marker = "/tmp/vtr-attack-" + std::to_string(::getpid());
       const std::string Alert =
           R"({"guid":"{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}","type":3,"downtime":60,)"
           R"("sendmail":{"enabled":false,"target":""},"execute":{"enabled":true,)"
           R"("filename":"/bin/sh -c \"touch )" +
           Marker + R"(\""}})";
       for (int I = 0; I < 3; ++I) {
         EXPECT_EQ(T.Attack(Post("", CommandRequest(XmlSessionSetup))).Status, 403);
         EXPECT_EQ(T.Attack(Post("", CommandRequest(XmlTestAlert, {{"json", Alert}}))).Status, 403);
         EXPECT_EQ(T.Attack(Post("", SetSettings({{"password", "mine"}}))).Status, 403);
       }
       struct stat Info;
       EXPECT_NE(::stat(Marker.c_str(), &Info), 0) << "the alert program ran";
     },
     [](TTarget &T) {
       EXPECT_EQ(JournalLines(*T.Agent, "Set a console password: remote logins are refused"), 1);
       // From the machine itself the first password can be set.
       EXPECT_EQ(T.Console("", CommandRequest(XmlSessionSetup)).Status, 200);
     }},
    {"DeepNesting", "deep nesting and element floods", false, QuickLimits, nullptr,
     [](TTarget &T) {
       std::string Deep = "<root>";
       for (int I = 0; I < 50000; ++I)
         Deep += "<a>";
       for (int I = 0; I < 50000; ++I)
         Deep += "</a>";
       Deep += "<command>XmlGetStatus</command><status/></root>";
       std::string Wide = "<root>";
       for (int I = 0; I < 200000; ++I)
         Wide += "<a/>";
       Wide += "<command>XmlGetStatus</command><status/></root>";
       struct {
         std::string Body, Reason;
       } Bodies[] = {{Deep, "XML document is nested deeper than 32 levels"},
                     {Wide, "XML document holds more than 100000 elements"}};
       for (const auto &B : Bodies) {
         THttpAnswer Answer = T.Attack(Post("", B.Body));
         EXPECT_EQ(Answer.Status, 500) << B.Reason;
         EXPECT_EQ(Answer.Body, B.Reason);
       }
     },
     [](TTarget &T) {
       EXPECT_TRUE(T.Agent->Running());
       EXPECT_EQ(T.Console("", CommandRequest(XmlSessionSetup)).Status, 200);
     }},
    {"LargeBodies", "64 wrong-password connections with 16 MiB bodies", false, QuickLimits,
     SetPassword,
     [](TTarget &T) {
       // Four addresses, 16 connections each: the most they may hold.
       std::vector<std::unique_ptr<TRawConnection>> Connections;
       for (int I = 0; I < 64; ++I) {
         Connections.push_back(T.Connect("127.0.0." + std::to_string(2 + I / 16)));
         Connections.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                  BasicAuthorization("kovel", "guess") +
                                  "\r\nContent-Length: 16777216\r\n\r\n");
       }
       int Refused = 0;
       for (auto &Connection : Connections)
         Refused += Connection->ReadAnswer().Status == 413;
       EXPECT_EQ(Refused, 64) << "each is refused from its head, before its body is sent";
     },
     [](TTarget &T) {
       ExpectPeakGrowthBelow(T, 16 * 1024, "a body read would cost 1 GiB");
       EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200);
     }},
    {"SlowConnections", "500 slow connections", false, "", SetPassword,
     [](TTarget &T) {
       // From 32 addresses, so that the server is full and must make room.
       std::vector<std::unique_ptr<TRawConnection>> Slow;
       for (int I = 0; I < 500; ++I) {
         Slow.push_back(T.Connect("127.0.0." + std::to_string(2 + I / 16)));
         Slow.back()->Send("POST / HTTP/1.1\r\nHost");
       }
       for (int I = 0; I < 5; ++I) {
         auto Started = TClock::now();
         EXPECT_EQ(T.Console("pw", CommandRequest(XmlGetStatus)).Status, 200);
         // A hang guard; the benchmark measures the console's latency meanwhile.
         EXPECT_LT(TClock::now() - Started, HangGuard) << "a console's request during the attack";
         for (auto &Connection : Slow)
           Connection->Send("-");
       }
     },
     [](TTarget &T) { EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200); }},
    {"BruteForce", "brute force from one address", false, QuickLimits, SetPassword,
     [](TTarget &T) {
       // Four connections guessing at once gain nothing: one address, one queue.
       std::vector<TClock::time_point> Answers;
       std::mutex Lock;
       const auto Until = TClock::now() + 2500ms;
       std::vector<std::thread> Guessers;
       for (int G = 0; G < 4; ++G)
         Guessers.emplace_back([&] {
           while (TClock::now() < Until) {
             EXPECT_EQ(T.Attack(Post("guess", CommandRequest(XmlSessionSetup))).Status, 403);
             std::lock_guard<std::mutex> Guard(Lock);
             Answers.push_back(TClock::now());
           }
         });
       for (auto &Guesser : Guessers)
         Guesser.join();
       std::sort(Answers.begin(), Answers.end());
       // 50 ms doubling to 400 ms: about 12 guesses in 2.5 s, not thousands.
       EXPECT_LE(Answers.size(), 16u);
       ASSERT_GE(Answers.size(), 6u);
       auto Gap = [&](size_t I) { return Answers[I] - Answers[I - 1]; };
       // The larger of the last two gaps: a guesser that notes its answer late shortens
       // one gap and lengthens the one before it.
       EXPECT_GE(std::max(Gap(Answers.size() - 1), Gap(Answers.size() - 2)), 350ms)
           << "the delay grew to its maximum";
       EXPECT_LT(Gap(2), Gap(4)) << "the delay grows";
       // Another address is not refused for this one's failures (bench/attack.sh shows
       // how fast its consoles are answered meanwhile).
       EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200);
       // The last guesses still in the queue when the time was up were answered
       // later: one line per interval (1 s here) the failures lasted, and the first.
       const int Lines = JournalLines(*T.Agent, "Failed login from 127.0.0.2", 2);
       const auto Span = std::chrono::duration<double>(Answers.back() - Answers.front()).count();
       EXPECT_GE(Lines, 2);
       EXPECT_LE(Lines, int(Span) + 2) << "one line per address and interval";
     },
     [](TTarget &) {}},
    {"HeaderFlood", "64 connections sending endless header lines", false, QuickLimits, SetPassword,
     [](TTarget &T) { FloodHeads(T, 64, 0); },
     [](TTarget &T) {
       ExpectPeakGrowthBelow(T, 64 * 1024, "each head is cut at 64 KiB");
       EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200);
     }},
    {"MalformedRequests", "malformed framing and credentials in the query", false, QuickLimits,
     SetPassword, RefuseMalformedRequests,
     [](TTarget &T) { EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200); }},
    {"ManyAddresses", "brute force from 21 addresses x 16 connections", true, QuickLimits,
     SetPassword, [](TTarget &T) { GuessFromManyAddresses(T, 16); },
     [](TTarget &T) { EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200); }},
    {"MetricsSlowConnections", "500 slow connections to the metrics endpoint", false, "", nullptr,
     [](TTarget &T) {
       std::vector<std::unique_ptr<TRawConnection>> Slow;
       for (int I = 0; I < 500; ++I) {
         Slow.push_back(T.Connect("127.0.0." + std::to_string(2 + I / 16), T.MetricsPort));
         Slow.back()->Send("GET /metrics HTTP/1.1\r\nHost");
       }
       for (int I = 0; I < 5; ++I) {
         auto Started = TClock::now();
         EXPECT_EQ(T.Scrape().Status, 200);
         // A hang guard; the benchmark measures the scrape's latency meanwhile.
         EXPECT_LT(TClock::now() - Started, HangGuard) << "a scrape during the attack";
         for (auto &Connection : Slow)
           Connection->Send("-");
       }
     },
     [](TTarget &T) { EXPECT_EQ(T.Scrape().Status, 200); }, true},
    {"MetricsHeaderFlood", "64 connections sending header lines to the metrics endpoint", false,
     QuickLimits, nullptr, [](TTarget &T) { FloodHeads(T, 64, T.MetricsPort); },
     [](TTarget &T) {
       ExpectPeakGrowthBelow(T, 64 * 1024, "each head is cut at 64 KiB");
       EXPECT_EQ(T.Scrape().Status, 200);
     },
     true},
    {"AbsentPassword", "settings without a password", false, QuickLimits, SetPassword,
     [](TTarget &T) {
       THttpAnswer Answer = T.Console("pw", SetSettings());
       EXPECT_NE(Answer.Body.find("<value>1</value>"), std::string::npos) << Answer.Body;
     },
     [](TTarget &T) {
       EXPECT_EQ(T.Console("pw", CommandRequest(XmlSessionSetup)).Status, 200);
       EXPECT_EQ(T.Console("", CommandRequest(XmlSessionSetup)).Status, 403);
     }},
};

void RunAttack(const TAttack &A) {
  TAgentOptions Options;
  Options.ExtraToml = A.Limits;
  std::unique_ptr<TNetLab> Lab;
  TTarget Target;
  TVethLink Link;
  if (A.Metrics) {
    Target.MetricsPort = FreeTcpPort();
    Options.ExtraToml +=
        "\n[metrics]\nlisten = \"127.0.0.1:" + std::to_string(Target.MetricsPort) + "\"\n";
  }
  if (A.Remote) {
    Lab = std::make_unique<TNetLab>();
    Link = Lab->Connect(Lab->AddNamespace("attacker"), Lab->AddNamespace("agent"));
    Options.LocalOnly = false;
    Target.Host = Link.AddressB4;
    Target.Source = Link.AddressA4;
    Target.AttackerNamespace = Link.NamespaceA;
    Target.AgentNamespace = Link.NamespaceB;
    // 21 addresses of the attacker's /24 besides its own.
    const std::string Prefix = Link.AddressA4.substr(0, Link.AddressA4.rfind('.') + 1);
    for (int I = 0; I < 21; ++I) {
      Target.Sources.push_back(Prefix + std::to_string(10 + I));
      Lab->AddAddress(Link.NamespaceA, Link.DeviceA, Target.Sources.back() + "/24");
    }
  }
  TAgentProcess Agent(Options);
  {
    // The agent's process (and so its sockets) lives in the namespace it starts in.
    std::optional<TNetNsScope> In;
    if (A.Remote)
      In.emplace(Link.NamespaceB);
    Agent.Start();
  }
  Target.Agent = &Agent;
  if (A.Prepare)
    A.Prepare(Target);
  Target.PeakBefore = StatusKiB(Agent.Pid(), "VmHWM");
  A.Run(Target);
  A.Holds(Target);
  EXPECT_TRUE(Agent.Running()) << Agent.Stderr();
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

} // namespace

// One test per row of the table, so that the attacks run side by side.
class AgentUnderAttack : public ::testing::TestWithParam<TAttack> {};

TEST_P(AgentUnderAttack, EndsAsItMust) {
  const TAttack &A = GetParam();
  if (A.Remote && !TNetLab::Available())
    GTEST_SKIP() << "needs root and network namespaces";
  RunAttack(A);
}

INSTANTIATE_TEST_SUITE_P(Attacks, AgentUnderAttack, ::testing::ValuesIn(Attacks),
                         [](const ::testing::TestParamInfo<TAttack> &Info) {
                           return std::string(Info.param.Tag);
                         });

TEST(AgentOverTls, ServesHttpsOnlyAndDropsStalledHandshakes) {
  TTempDir Dir("vtr-tls");
  MakeTestCertificate(Dir.File("cert.pem"), Dir.File("key.pem"));
  TAgentOptions Options;
  Options.TlsCert = Dir.File("cert.pem");
  Options.TlsKey = Dir.File("key.pem");
  Options.ExtraToml = QuickLimits;
  TAgentProcess Agent(Options);
  Agent.Start();
  const std::string Url = "https://127.0.0.1:" + std::to_string(Agent.Port()) + "/";

  // HTTP/1.1 with Basic authentication inside TLS, checked against the certificate.
  std::string Output;
  EXPECT_EQ(RunProgram({"curl", "-sS", "--cacert", Dir.File("cert.pem"), "-u",
                        "kovel:", "--data-binary", "@-", Url},
                       &Output, CommandRequest(XmlSessionSetup)),
            0)
      << Output;
  EXPECT_NE(Output.find("<value>1</value>"), std::string::npos) << Output;
  // Plain HTTP on the same port gets nowhere.
  TRawConnection Plain(Agent.Port());
  Plain.Send(Post("", CommandRequest(XmlSessionSetup)));
  EXPECT_EQ(Plain.ReadAnswer(false, 2s).Status, 0);
  // A handshake that never comes is dropped after the request time-out (0.5 s; the
  // limit is a hang guard).
  TRawConnection Stalled(Agent.Port());
  EXPECT_TRUE(Stalled.WaitClosed(10s));
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

TEST(AgentOverTls, BadCertificateFailsTheStartWithItsName) {
  TTempDir Dir("vtr-tls");
  TAgentOptions Options;
  Options.TlsCert = Dir.WriteFile("cert.pem", "not a certificate");
  Options.TlsKey = Dir.WriteFile("key.pem", "not a key");
  TAgentProcess Agent(Options);
  EXPECT_THROW(Agent.Start(5s), std::runtime_error);
  EXPECT_NE(Agent.Stderr().find("Cannot use the TLS certificate " + Options.TlsCert),
            std::string::npos)
      << Agent.Stderr();
}
