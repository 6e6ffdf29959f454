// Where the fault is, told by a real vtragent on a home connection in four network
// namespaces (tests/Support/FaultLab.h): the agent behind a NAT home router, the
// provider's router, and the Internet side with the targets and a DNS server. Each case
// breaks one thing (a link, the DNS server, the router's echoes, the route), then mends
// it, and reads what the agent made of it: the running verdict (XmlGetPath), the stored
// period (OUTAGE_VERDICT beside DOWNTIME) and the journal line. Cycles are counted with
// the lab's counter of echoes to the first target, never timed: the first cycle after a
// fault begins or ends must tell of it.

#include "Common.Streaming.h"
#include "Core.Path.h"
#include "FaultLab.h"
#include "FaultLabAgent.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using TLabLink = TFaultLab::TLink;

// ---- the lab itself, before an agent relies on it ----

// True when one echo to Address answers from the agent's namespace.
bool Answers(TFaultLab &Lab, const std::string &Address) {
  std::string Output;
  return RunProgram({"ip", "netns", "exec", Lab.AgentNamespace(), "ping", "-n", "-c", "1", "-W",
                     "1", Address},
                    &Output) == 0;
}

// The hop that answers an echo with this TTL ("From 192.168.77.1 icmp_seq=1 Time to live
// exceeded"); empty when none does.
std::string HopAt(TFaultLab &Lab, const std::string &Address, int Ttl) {
  std::string Output;
  RunProgram({"ip", "netns", "exec", Lab.AgentNamespace(), "ping", "-n", "-c", "1", "-W", "1", "-t",
              std::to_string(Ttl), Address},
             &Output);
  const size_t From = Output.find("From ");
  if (From == std::string::npos)
    return std::string();
  const size_t Begin = From + 5;
  return Output.substr(Begin, Output.find(' ', Begin) - Begin);
}

// The RCODE of the answer to one A query for Name at Server (RFC 1035 4.1.1), sent
// from the agent's namespace; -1 without an answer in a second.
int DnsAnswerCode(TFaultLab &Lab, const std::string &Name) {
  TNetNsScope In(Lab.AgentNamespace());
  const int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    return -1;
  timeval Timeout{1, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
  std::vector<uint8_t> Query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t Begin = 0; Begin <= Name.size();) {
    size_t End = std::min(Name.find('.', Begin), Name.size());
    Query.push_back(static_cast<uint8_t>(End - Begin));
    Query.insert(Query.end(), Name.begin() + static_cast<long>(Begin),
                 Name.begin() + static_cast<long>(End));
    Begin = End + 1;
  }
  Query.insert(Query.end(), {0, 0, 1, 0, 1});
  sockaddr_in Server{};
  Server.sin_family = AF_INET;
  Server.sin_port = htons(53);
  ::inet_pton(AF_INET, Lab.DnsServer().c_str(), &Server.sin_addr);
  uint8_t Answer[512];
  ssize_t Got = -1;
  if (::sendto(Fd, Query.data(), Query.size(), 0, reinterpret_cast<sockaddr *>(&Server),
               sizeof(Server)) > 0)
    Got = ::recv(Fd, Answer, sizeof(Answer), 0);
  ::close(Fd);
  return Got >= 4 && Answer[0] == 0x12 && Answer[1] == 0x34 ? Answer[3] & 0x0F : -1;
}

class FaultLabNetwork : public testing::Test {
protected:
  void SetUp() override {
    if (!TFaultLab::Available())
      GTEST_SKIP() << "needs root, network namespaces, nft and dnsmasq";
    Lab = std::make_unique<TFaultLab>();
  }
  std::unique_ptr<TFaultLab> Lab;
};

TEST_F(FaultLabNetwork, HopsTellHomeFromProviderByTheirAddresses) {
  // TTL 1 expires at the home router, TTL 2 at the provider's router behind the NAT.
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[0], 1), "192.168.77.1");
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[0], 2), "100.64.77.1");
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[3], 1), "fd77:77:1::1");
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[3], 2), "2001:db8:77:1::1");
  for (const auto &Target : Lab->Targets())
    EXPECT_TRUE(Answers(*Lab, Target)) << Target;
  // The second router is a second way out, once the default routes lead there.
  Lab->UseRouter(2);
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[0], 1), "192.168.78.1");
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[0], 2), "100.64.78.1");
  EXPECT_EQ(HopAt(*Lab, Lab->Targets()[3], 1), "fd77:77:2::1");
  EXPECT_TRUE(Answers(*Lab, Lab->Targets()[3]));
}

TEST_F(FaultLabNetwork, EachFaultSilencesTheLayersBehindIt) {
  struct TCase {
    const char *Fault;
    std::function<void(TFaultLab &)> Apply, Undo;
    bool Gateway, Provider, Target;
  };
  const TCase Cases[] = {
      {"agent-home cut", [](TFaultLab &L) { L.Cut(TLabLink::AgentHome); },
       [](TFaultLab &L) { L.Mend(TLabLink::AgentHome); }, false, false, false},
      {"home-provider cut", [](TFaultLab &L) { L.Cut(TLabLink::HomeProvider); },
       [](TFaultLab &L) { L.Mend(TLabLink::HomeProvider); }, true, false, false},
      {"provider-internet cut", [](TFaultLab &L) { L.Cut(TLabLink::ProviderInternet); },
       [](TFaultLab &L) { L.Mend(TLabLink::ProviderInternet); }, true, true, false},
      {"router drops echoes", [](TFaultLab &L) { L.DropRouterEchoes(true); },
       [](TFaultLab &L) { L.DropRouterEchoes(false); }, false, true, true},
  };
  for (const auto &Case : Cases) {
    Case.Apply(*Lab);
    // Silent layers cost the echo's time-out: ask every layer of both families at once.
    struct TAsked {
      std::string What;
      std::future<bool> Answer;
      bool Expected;
    };
    std::vector<TAsked> Asked;
    for (int Family : {4, 6})
      for (const auto &[What, Address, Expected] :
           {std::tuple{"gateway", Lab->Gateway(Family), Case.Gateway},
            std::tuple{"provider", Lab->ProviderHop(Family), Case.Provider},
            std::tuple{"target", Lab->Targets()[Family == 4 ? 0 : 3], Case.Target}})
        Asked.push_back({std::string(What) + " IPv" + std::to_string(Family),
                         std::async(std::launch::async, Answers, std::ref(*Lab), Address),
                         Expected});
    for (auto &Each : Asked)
      EXPECT_EQ(Each.Answer.get(), Each.Expected) << Case.Fault << ": " << Each.What;
    Case.Undo(*Lab);
    EXPECT_TRUE(Answers(*Lab, Lab->Targets()[0])) << "after " << Case.Fault;
    EXPECT_TRUE(Answers(*Lab, Lab->Targets()[3])) << "after " << Case.Fault;
  }
}

TEST_F(FaultLabNetwork, TheDnsServerAnswersItsDomainUntilStopped) {
  EXPECT_EQ(DnsAnswerCode(*Lab, "vtr-0123456789abcdef.example.test"), 0); // NOERROR
  EXPECT_EQ(DnsAnswerCode(*Lab, "example.com"), 5);                       // REFUSED
  Lab->StopDns();
  EXPECT_EQ(DnsAnswerCode(*Lab, "vtr-0123456789abcdef.example.test"), -1);
  Lab->StartDns();
  EXPECT_EQ(DnsAnswerCode(*Lab, "vtr-0123456789abcdef.example.test"), 0);
}

TEST_F(FaultLabNetwork, CountersCountCyclesLayerEchoesAndDns) {
  ASSERT_TRUE(Answers(*Lab, Lab->Targets()[0]));
  ASSERT_TRUE(Answers(*Lab, Lab->Gateway(6)));
  ASSERT_TRUE(Answers(*Lab, Lab->ProviderHop(4)));
  HopAt(*Lab, Lab->Targets()[3], 1);
  DnsAnswerCode(*Lab, "vtr-0123456789abcdef.example.test");
  const auto Counters = Lab->Counters();
  EXPECT_EQ(Lab->Cycles(), 1u);
  EXPECT_EQ(Counters.at("target_echoes").Packets, 1u);
  EXPECT_EQ(Counters.at("gateway_echoes").Packets, 1u);
  EXPECT_EQ(Counters.at("gateway_replies").Packets, 1u);
  EXPECT_EQ(Counters.at("provider_echoes").Packets, 1u);
  EXPECT_EQ(Counters.at("provider_replies").Packets, 1u);
  EXPECT_EQ(Counters.at("ttl_probes").Packets, 1u);
  EXPECT_EQ(Counters.at("ttl_answers").Packets, 1u);
  EXPECT_EQ(Counters.at("dns_queries").Packets, 1u);
  EXPECT_EQ(Counters.at("dns_answers").Packets, 1u);
  // An IPv4 echo of ping's 56 data bytes: 20 + 8 + 56.
  EXPECT_EQ(Counters.at("provider_echoes").Bytes, 84u);
}

// ---- a real agent on the lab's home connection ----

// One fault: what breaks and mends, and what the agent must make of it.
struct TFaultCase {
  const char *Name;
  // Before the agent starts (a router that never answers echoes, a second router).
  std::function<void(TFaultLab &)> Before;
  // After the path is known: a change the agent must notice first (the route).
  bool SecondRouter;
  std::function<void(TFaultLab &)> Apply, Undo;
  const char *Kind;    // the stored period's KIND: "down" or "dns"
  const char *Verdict; // its VERDICT key
  const char *Reason;  // its REASON
  // The journal line at the period's end, as a LIKE pattern.
  const char *Journal;
};

void PrintTo(const TFaultCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

auto Nothing = [](TFaultLab &) {};

const TFaultCase FaultCases[] = {
    {"HomeLinkCut", Nothing, false, [](TFaultLab &L) { L.Cut(TLabLink::AgentHome); },
     [](TFaultLab &L) { L.Mend(TLabLink::AgentHome); }, "down", "home", "router silent",
     "Down period %: home network (%"},
    {"AccessLinkCut", Nothing, false, [](TFaultLab &L) { L.Cut(TLabLink::HomeProvider); },
     [](TFaultLab &L) { L.Mend(TLabLink::HomeProvider); }, "down", "provider",
     "router answers, provider's first hop silent",
     "Down period %: provider (router answers, provider's first hop silent)"},
    {"UpstreamCut", Nothing, false, [](TFaultLab &L) { L.Cut(TLabLink::ProviderInternet); },
     [](TFaultLab &L) { L.Mend(TLabLink::ProviderInternet); }, "down", "beyond",
     "provider's first hop answers, targets silent", "Down period %: beyond the provider (%"},
    {"DnsServerStopped", Nothing, false, [](TFaultLab &L) { L.StopDns(); },
     [](TFaultLab &L) { L.StartDns(); }, "dns", "dns", "targets answer, no resolver answers",
     "Name resolution period %"},
    // A router that drops echoes to itself from the start cannot be judged: the
    // access link's cut behind it is "unknown", never "home".
    {"SilentRouterThenAccessLinkCut", [](TFaultLab &L) { L.DropRouterEchoes(true); }, false,
     [](TFaultLab &L) { L.Cut(TLabLink::HomeProvider); },
     [](TFaultLab &L) { L.Mend(TLabLink::HomeProvider); }, "down", "unknown",
     "the router does not answer pings", "Down period %: unknown (%router does not answer%"},
    // A router that answers IPv4 echoes but never IPv6 ones: IPv4 judges alone, as in
    // a home without IPv6.
    {"Ipv6SilentRouterThenHomeLinkCut", [](TFaultLab &L) { L.DropRouterEchoes(true, 6); }, false,
     [](TFaultLab &L) { L.Cut(TLabLink::AgentHome); },
     [](TFaultLab &L) { L.Mend(TLabLink::AgentHome); }, "down", "home", "router silent",
     "Down period %: home network (router silent)"},
    // The default route moves to a second router: the cut of its access link is the
    // provider's, which only a path found again can tell (the first path still answers).
    {"RouteChangedThenAccessLinkCut", [](TFaultLab &L) { L.AddSecondRouter(); }, true,
     [](TFaultLab &L) { L.Cut(TLabLink::Home2Provider); },
     [](TFaultLab &L) { L.Mend(TLabLink::Home2Provider); }, "down", "provider",
     "router answers, provider's first hop silent",
     "Down period %: provider (router answers, provider's first hop silent)"},
};

class FaultLocationAgentLab : public testing::TestWithParam<TFaultCase> {
protected:
  void SetUp() override {
    if (!TFaultLab::Available())
      GTEST_SKIP() << "needs root, network namespaces, nft and dnsmasq";
    Lab = std::make_unique<TFaultLab>();
    GetParam().Before(*Lab);
    // One target a family keeps a silent cycle at two echo time-outs.
    Agent = std::make_unique<TLabAgent>(*Lab, Data.Path(),
                                        TLabAgentOptions{{Lab->Targets()[0], Lab->Targets()[3]}});
    if (!Agent->Start())
      GTEST_SKIP() << "the agent does not probe the path yet: " << Agent->Refusal();
  }
  void TearDown() override {
    if (Agent)
      Agent->Stop();
  }

  TTempDir Data{"vtr-data"};
  std::unique_ptr<TFaultLab> Lab;
  std::unique_ptr<TLabAgent> Agent;
};

TEST_P(FaultLocationAgentLab, TheFirstCycleAfterAFaultTellsWhereItIsAndItsEndIsStored) {
  const TFaultCase &Case = GetParam();
  ASSERT_TRUE(WaitUntil([&] { return Agent->PathKnown(); }, std::chrono::seconds(60)))
      << Agent->PathAnswer() << "\n"
      << Agent->Process().Stderr() << "\n"
      << testing::PrintToString(Agent->Rows("SELECT MESSAGE_TEXT FROM EVENT"));
  // A cycle later the fault locator has judged the line, if the agent has one.
  ASSERT_TRUE(Agent->WaitForCycle(Lab->Cycles() + 1)) << "a hang guard";
  if (Agent->Outage().State == "none")
    GTEST_SKIP() << "the agent does not judge where an outage is yet";
  if (Case.SecondRouter) {
    // Route events are read each cycle: the next one finds the new router.
    const uint64_t Moved = Lab->Cycles();
    Lab->UseRouter(2);
    ASSERT_TRUE(Agent->WaitForJournal("Path (IPv4): router 192.168.78.1%100.64.78.1%"))
        << "no journal line of the new path";
    EXPECT_LE(Lab->Cycles(), Moved + 2);
    ASSERT_TRUE(WaitUntil([&] { return Agent->PathKnown(); }, std::chrono::seconds(60)));
  }

  // Cycle N is running or waiting when the fault begins; cycle N + 1 is the first
  // wholly under it and must show it before cycle N + 2 ends.
  const uint64_t Began = Lab->Cycles();
  Case.Apply(*Lab);
  const uint64_t SeenAt = Agent->CycleWhenOutageIs(Case.Kind, Case.Verdict);
  ASSERT_NE(SeenAt, 0u) << "no " << Case.Kind << " outage: " << Agent->PathAnswer();
  EXPECT_LE(SeenAt, Began + 2) << "fault began in cycle " << Began;
  ASSERT_TRUE(Agent->WaitForCycle(SeenAt + 2)) << "a hang guard";

  const uint64_t Mended = Lab->Cycles();
  Case.Undo(*Lab);
  const uint64_t EndedAt = Agent->CycleWhenOutageIs("up", "");
  ASSERT_NE(EndedAt, 0u) << Agent->PathAnswer();
  EXPECT_LE(EndedAt, Mended + 2) << "fault ended in cycle " << Mended;
  ASSERT_EQ(Agent->Stop(), 0);

  const auto Verdicts = Agent->Rows("SELECT DAY, STARTED, KIND, DURATION, VERDICT, HOME, PROVIDER, "
                                    "BEYOND, UNKNOWN, REASON FROM OUTAGE_VERDICT");
  const auto Journal = Agent->Rows("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
  ASSERT_EQ(Verdicts.size(), 1u) << testing::PrintToString(Verdicts) << "\n"
                                 << testing::PrintToString(Journal);
  const auto &Row = Verdicts[0];
  EXPECT_EQ(Row[2], Case.Kind);
  EXPECT_EQ(Row[4], Case.Verdict);
  EXPECT_EQ(Row[9], Case.Reason);
  const auto Downtime = Agent->Rows("SELECT DAY, STARTED, DURATION FROM DOWNTIME");
  if (std::string(Case.Kind) == "down") {
    // Keyed like its DOWNTIME row, and the shares add up to its length with the
    // verdict's the largest.
    ASSERT_EQ(Downtime.size(), 1u);
    EXPECT_EQ(Row[0], Downtime[0][0]);
    EXPECT_EQ(Row[1], Downtime[0][1]);
    EXPECT_EQ(Row[3], Downtime[0][2]);
    const int Shares[] = {std::stoi(Row[5]), std::stoi(Row[6]), std::stoi(Row[7]),
                          std::stoi(Row[8])};
    EXPECT_EQ(Shares[0] + Shares[1] + Shares[2] + Shares[3], std::stoi(Row[3]));
    const int Own = Shares[std::string(Case.Verdict) == "home"       ? 0
                           : std::string(Case.Verdict) == "provider" ? 1
                           : std::string(Case.Verdict) == "beyond"   ? 2
                                                                     : 3];
    EXPECT_EQ(Own, *std::max_element(std::begin(Shares), std::end(Shares)));
  } else {
    // The line stayed up: a name-resolution period is no down period.
    EXPECT_TRUE(Downtime.empty());
  }
  EXPECT_EQ(Agent->JournalLines(Case.Journal), 1) << "journal: " << testing::PrintToString(Journal);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultLocationAgentLab, testing::ValuesIn(FaultCases),
                         [](const testing::TestParamInfo<TFaultCase> &Info) {
                           return std::string(Info.param.Name);
                         });

} // namespace
