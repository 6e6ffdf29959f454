// The DNS probe against real DNS servers on loopback (tests/Support/DnsResponder): what
// counts as an answer, one query per resolver and cycle for a fresh name, a resolv.conf
// that changes, and the probe inside the uptime monitor's cycle. No test here asks the
// machine's own resolvers: every resolv.conf is written by the test.

#include "Core.DB.h"
#include "Core.DnsProbe.h"
#include "Core.Uptime.h"
#include "DnsResponder.h"
#include "TempJournal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono;

namespace {

// Resolvers that answer do so within milliseconds: the time-out is a hang guard, long
// enough for a loaded machine. Only the silent case waits for a short one.
constexpr uint32_t ProbeTimeoutMs = 5000;
constexpr uint32_t SilentTimeoutMs = 300;

// A loopback address of its own for each responder, so that tests running at the same
// time never answer each other's queries.
std::string RandomLoopbackAddress() {
  static std::mt19937 Random{std::random_device{}()};
  std::uniform_int_distribution<int> Byte(1, 254);
  return "127.53." + std::to_string(Byte(Random)) + "." + std::to_string(Byte(Random));
}

// A responder on a fresh loopback address, on Port (0: any free one).
std::unique_ptr<TDnsResponder> NewResponder(int Port = 0) {
  for (int Attempt = 0;; ++Attempt) {
    try {
      return std::make_unique<TDnsResponder>(RandomLoopbackAddress(), Port);
    } catch (const std::system_error &) {
      if (Attempt == 20)
        throw;
    }
  }
}

TDnsProbeOptions ProbeOptions(const std::string &ResolvConf, int Port,
                              uint32_t TimeoutMs = ProbeTimeoutMs) {
  TDnsProbeOptions Options;
  Options.ResolvConf = ResolvConf;
  Options.Domain = "probe.test";
  Options.Port = static_cast<uint16_t>(Port);
  Options.TimeoutMs = TimeoutMs;
  return Options;
}

std::vector<TDnsAnswer> OneRound(TDnsProbe &Probe) {
  Probe.Start();
  return Probe.Collect();
}

} // namespace

TEST(DnsProbeResolvConf, TakesTheNameserverLinesAsTheSystemResolverDoes) {
  struct TCase {
    const char *Name;
    std::string Text;
    std::vector<std::string> Resolvers;
  } Cases[] = {
      {"one", "nameserver 192.0.2.53\n", {"192.0.2.53"}},
      {"comments, other keys and blanks",
       "# generated\n; old style\nsearch lan\noptions edns0\n\n\tnameserver\t192.0.2.1  \n",
       {"192.0.2.1"}},
      {"IPv6", "nameserver 2001:db8::53\nnameserver 192.0.2.2\n", {"2001:db8::53", "192.0.2.2"}},
      {"the first three",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n"
       "nameserver 192.0.2.4\n",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"not numeric, zoned or commented out",
       "nameserver dns.example\nnameserver fe80::1%eth0\n#nameserver 192.0.2.9\n"
       "nameservers 192.0.2.8\nnameserver 192.0.2.7\n",
       {"192.0.2.7"}},
      {"none", "search lan\n", {}},
      {"named twice",
       "nameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n",
       {"192.0.2.1", "192.0.2.2"}},
      {"no line end", "nameserver 192.0.2.5", {"192.0.2.5"}},
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(ParseResolvConf(Case.Text), Case.Resolvers) << Case.Name;
}

TEST(DnsProbeAnswers, EachKindOfResponseCountsAsTheRulesSay) {
  using TMode = TDnsResponder::TMode;
  struct TCase {
    const char *Name;
    TMode Mode;
    bool Answered;
    std::string Failure;
  } Cases[] = {
      {"an address", TMode::NoError, true, ""},
      {"no such name", TMode::NxDomain, true, ""},
      {"truncated, then over TCP", TMode::Truncate, true, ""},
      {"SERVFAIL", TMode::ServFail, false, "SERVFAIL"},
      {"REFUSED", TMode::Refused, false, "REFUSED"},
      {"silent", TMode::Silent, false, "no answer in 300 ms"},
  };
  TTempDir Dir;
  for (const TCase &Case : Cases) {
    auto Server = NewResponder();
    Server->SetMode(Case.Mode);
    const std::string Conf = Dir.WriteFile("resolv.conf", "nameserver " + Server->Address() + "\n");
    const bool Silent = Case.Mode == TMode::Silent;
    TDnsProbe Probe(ProbeOptions(Conf, Server->Port(), Silent ? SilentTimeoutMs : ProbeTimeoutMs));
    const std::vector<TDnsAnswer> Answers = OneRound(Probe);
    ASSERT_EQ(Answers.size(), 1u) << Case.Name;
    EXPECT_EQ(Answers[0].Resolver, Server->Address()) << Case.Name;
    EXPECT_EQ(Answers[0].Answered, Case.Answered) << Case.Name;
    EXPECT_EQ(Answers[0].Failure, Case.Failure) << Case.Name;
    // One question for one query: a failure is not asked again.
    EXPECT_EQ(Server->Names().size(), Case.Mode == TMode::Truncate ? 2u : 1u) << Case.Name;
    EXPECT_EQ(Server->TcpQuestions(), Case.Mode == TMode::Truncate ? 1 : 0) << Case.Name;
  }
}

TEST(DnsProbeAnswers, AnIPv6ResolverIsAskedOverIPv6) {
  TTempDir Dir;
  std::unique_ptr<TDnsResponder> Server;
  try {
    Server = std::make_unique<TDnsResponder>("::1");
  } catch (const std::system_error &E) {
    GTEST_SKIP() << "no IPv6 on loopback: " << E.what();
  }
  TDnsProbe Probe(ProbeOptions(Dir.WriteFile("resolv.conf", "nameserver ::1\n"), Server->Port()));
  const std::vector<TDnsAnswer> Answers = OneRound(Probe);
  ASSERT_EQ(Answers.size(), 1u);
  EXPECT_EQ(Answers[0].Resolver, "::1");
  EXPECT_TRUE(Answers[0].Answered) << Answers[0].Failure;
  EXPECT_EQ(Server->Names(), std::vector<std::string>{Answers[0].Name});
}

TEST(DnsProbeAnswers, AResolverWhereNothingListensFails) {
  TTempDir Dir;
  // A port taken for UDP and then released: nothing answers there, the kernel refuses.
  int Port = 0;
  std::string Address;
  {
    auto Server = NewResponder();
    Port = Server->Port();
    Address = Server->Address();
  }
  TDnsProbe Probe(ProbeOptions(Dir.WriteFile("resolv.conf", "nameserver " + Address + "\n"), Port));
  const std::vector<TDnsAnswer> Answers = OneRound(Probe);
  ASSERT_EQ(Answers.size(), 1u);
  EXPECT_FALSE(Answers[0].Answered);
  EXPECT_EQ(Answers[0].Failure, "connection refused");
}

TEST(DnsProbeAnswers, EachResolverIsAskedAloneAndOneFailingLeavesTheOtherAnswered) {
  TTempDir Dir;
  auto Good = NewResponder();
  auto Bad = NewResponder(Good->Port());
  Bad->SetMode(TDnsResponder::TMode::ServFail);
  const std::string Conf = Dir.WriteFile(
      "resolv.conf", "nameserver " + Bad->Address() + "\nnameserver " + Good->Address() + "\n");
  TDnsProbe Probe(ProbeOptions(Conf, Good->Port()));
  const std::vector<TDnsAnswer> Answers = OneRound(Probe);
  ASSERT_EQ(Answers.size(), 2u);
  EXPECT_EQ(Answers[0].Resolver, Bad->Address());
  EXPECT_FALSE(Answers[0].Answered);
  EXPECT_EQ(Answers[1].Resolver, Good->Address());
  EXPECT_TRUE(Answers[1].Answered);
  // The failing resolver's query did not go on to the other one.
  ASSERT_EQ(Bad->Names().size(), 1u);
  ASSERT_EQ(Good->Names().size(), 1u);
  EXPECT_EQ(Bad->Names()[0], Answers[0].Name);
  EXPECT_EQ(Good->Names()[0], Answers[1].Name);
}

TEST(DnsProbeNames, AreFreshForEveryQueryAndUnderTheDomain) {
  TTempDir Dir;
  auto First = NewResponder();
  auto Second = NewResponder(First->Port());
  const std::string Conf = Dir.WriteFile(
      "resolv.conf", "nameserver " + First->Address() + "\nnameserver " + Second->Address() + "\n");
  TDnsProbe Probe(ProbeOptions(Conf, First->Port()));
  for (int Round = 0; Round < 5; ++Round)
    ASSERT_EQ(OneRound(Probe).size(), 2u);
  std::vector<std::string> Names = First->Names();
  const std::vector<std::string> More = Second->Names();
  Names.insert(Names.end(), More.begin(), More.end());
  ASSERT_EQ(Names.size(), 10u);
  EXPECT_EQ(std::set<std::string>(Names.begin(), Names.end()).size(), Names.size());
  const std::regex Shape("vtr-[0-9a-f]{16}\\.probe\\.test");
  for (const std::string &Name : Names)
    EXPECT_TRUE(std::regex_match(Name, Shape)) << Name;
}

TEST(DnsProbeResolvConf, AChangedFileIsReadAtTheNextCycleAndJournaled) {
  TTempJournal Journal;
  TTempDir Dir;
  auto Old = NewResponder();
  auto New = NewResponder(Old->Port());
  const std::string Conf = Dir.WriteFile("resolv.conf", "nameserver " + Old->Address() + "\n");
  TDnsProbe Probe(ProbeOptions(Conf, Old->Port()));
  ASSERT_EQ(OneRound(Probe).size(), 1u);
  // Rewritten in place, as an editor or a DHCP client does.
  Dir.WriteFile("resolv.conf", "nameserver " + New->Address() + "\n");
  const std::vector<TDnsAnswer> Answers = OneRound(Probe);
  ASSERT_EQ(Answers.size(), 1u);
  EXPECT_EQ(Answers[0].Resolver, New->Address());
  EXPECT_TRUE(Answers[0].Answered);
  EXPECT_EQ(Old->Names().size(), 1u);
  EXPECT_EQ(New->Names().size(), 1u);
  // The same list again: no line. Then the file goes.
  OneRound(Probe);
  std::filesystem::remove(Conf);
  EXPECT_TRUE(OneRound(Probe).empty());
  std::vector<std::string> Texts;
  for (const auto &Entry : Journal.Entries())
    if (Entry.Text.rfind("DNS probe", 0) == 0)
      Texts.push_back(Entry.Text);
  EXPECT_EQ(Texts,
            (std::vector<std::string>{
                "DNS probe: asking " + Old->Address() + " (from " + Conf + ")",
                "DNS probe: the resolvers are now " + New->Address() + " (from " + Conf + ")",
                "DNS probe: cannot read " + Conf +
                    ": No such file or directory; no resolver is asked until it can be read"}));
}

namespace {

// Answers every echo, the first only once Server has the cycle's query: the probe's
// queries must be out while the echoes run, not after them. Seen outlives the pinger.
class TWaitingPinger : public IUptimePinger {
public:
  TWaitingPinger(const TDnsResponder &Server, std::atomic<bool> &Seen)
      : FServer(Server), FSeen(Seen) {}
  bool Ping(const TUptimeTarget &, uint32_t, uint32_t &RoundTrip) override {
    // A hang guard: the query comes within milliseconds.
    if (!FSeen)
      FSeen = WaitUntil([&] { return !FServer.Names().empty(); }, seconds(10));
    RoundTrip = 1;
    return true;
  }

private:
  const TDnsResponder &FServer;
  std::atomic<bool> &FSeen;
};

} // namespace

TEST(DnsProbeInMonitor, QueriesGoOutBesideTheEchoesAndTheirAnswersAreStoredPerResolver) {
  TTempJournal Journal;
  TTempDir Dir;
  auto Good = NewResponder();
  auto Bad = NewResponder(Good->Port());
  Bad->SetMode(TDnsResponder::TMode::Refused);
  const std::string Conf = Dir.WriteFile(
      "resolv.conf", "nameserver " + Good->Address() + "\nnameserver " + Bad->Address() + "\n");
  std::mutex Lock;
  std::vector<TPathCycle> Cycles;
  TUptimeOptions Options;
  Options.Targets = {"127.0.0.1"};
  Options.PingInterval = [] { return 3600; }; // one cycle, then the wait until the stop
  Options.Dns = std::make_shared<TDnsProbe>(ProbeOptions(Conf, Good->Port()));
  Options.Sink.PathCycle = [&](const TPathCycle &Cycle) {
    std::lock_guard Guard(Lock);
    Cycles.push_back(Cycle);
  };
  std::atomic<bool> Seen{false};
  auto Pinger = std::make_unique<TWaitingPinger>(*Good, Seen);
  {
    TUptimeMonitor Monitor(Journal.Db(), std::move(Options), std::move(Pinger));
    ASSERT_TRUE(WaitUntil([&] { return Monitor.Cycles() == 1; }));
  }
  EXPECT_TRUE(Seen);
  ASSERT_EQ(Cycles.size(), 1u);
  EXPECT_EQ(Cycles[0].DnsAsked, 2);
  EXPECT_EQ(Cycles[0].DnsAnswered, 1);
  TSQLiteReader Db(TDatabase::DatabasePath(Journal.Dir()));
  EXPECT_EQ(Db.Rows("SELECT RESOLVER, ANSWERED, FAILED, length(HISTOGRAM) > 0 FROM DNS_PROBE "
                    "ORDER BY RESOLVER = '" +
                    Bad->Address() + "'"),
            (std::vector<std::vector<std::string>>{{Good->Address(), "1", "0", "1"},
                                                   {Bad->Address(), "0", "1", "1"}}));
}
