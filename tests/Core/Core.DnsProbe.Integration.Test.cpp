// A real agent whose [path] resolv_conf names two DNS servers on loopback, one that
// answers and one that stays silent: its journal names them, DNS_PROBE (read with the
// sqlite3 tool) holds a row for each, and XmlGetDnsStats answers the figures. The servers
// listen on port 53, the only port a resolv.conf can name, which needs root.

#include "DnsResponder.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

using namespace std::chrono;

namespace {

// Two servers on port 53 of loopback addresses of their own; empty when port 53 cannot
// be bound (not root).
std::vector<std::unique_ptr<TDnsResponder>> ResolversOnPort53() {
  std::mt19937 Random{std::random_device{}()};
  std::uniform_int_distribution<int> Byte(1, 254);
  std::vector<std::unique_ptr<TDnsResponder>> Servers;
  for (int Attempt = 0; Attempt < 40 && Servers.size() < 2; ++Attempt) {
    const std::string Address =
        "127.54." + std::to_string(Byte(Random)) + "." + std::to_string(Byte(Random));
    try {
      Servers.push_back(std::make_unique<TDnsResponder>(Address, 53));
    } catch (const std::system_error &E) {
      if (E.code().value() == EACCES)
        return {};
    }
  }
  // By address, as the agent lists them.
  std::sort(Servers.begin(), Servers.end(),
            [](const auto &A, const auto &B) { return A->Address() < B->Address(); });
  return Servers;
}

std::string TodayText() {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Text[16];
  std::strftime(Text, sizeof Text, "%Y-%m-%d", &Local);
  return Text;
}

std::string DnsRowsBySqlite3(const std::string &Database, const std::string &SQL) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", "-readonly", Database, SQL}, &Output), 0) << Output;
  return Output;
}

} // namespace

TEST(DnsProbeAgent, StoresEachResolversAnswersAndAnswersThemByCommand) {
  auto Servers = ResolversOnPort53();
  if (Servers.size() < 2)
    GTEST_SKIP() << "needs root to listen on port 53 of loopback";
  TDnsResponder &Good = *Servers[0];
  TDnsResponder &Silent = *Servers[1];
  Silent.SetMode(TDnsResponder::TMode::Silent);
  TTempDir Dir("vtr dns probe"); // a path with a space
  const std::string Conf = Dir.WriteFile(
      "resolv.conf", "nameserver " + Good.Address() + "\nnameserver " + Silent.Address() + "\n");
  TAgentOptions Options;
  Options.ResolvConf = Conf;
  TAgentProcess Agent(Options);
  Agent.Start();
  EXPECT_TRUE(Agent.WaitForEvent("DNS probe: asking " + Good.Address() + ", " + Silent.Address() +
                                 " (from " + Conf + ")"));
  const std::string Rows = "SELECT group_concat(ANSWERED || '/' || FAILED, ' ') FROM ("
                           "SELECT SUM(ANSWERED) AS ANSWERED, SUM(FAILED) AS FAILED FROM DNS_PROBE "
                           "GROUP BY RESOLVER ORDER BY RESOLVER)";
  // A hang guard: the first cycle's rows are written a second after the start.
  ASSERT_TRUE(WaitUntil([&] { return DnsRowsBySqlite3(Agent.DatabasePath(), Rows) != "\n"; }));
  // Another cycle may come meanwhile on a slow machine: the figures and the answer are
  // taken between two equal readings of the table.
  TCurlClient Client(Agent.Port());
  const std::string Day = TodayText();
  std::string Before, Answer;
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Before = DnsRowsBySqlite3(Agent.DatabasePath(), Rows);
    Answer =
        Client
            .Post(CommandRequest(XmlGetDnsStats, {{"date-lo", Day}, {"date-hi", Day}}), "kovel", "")
            .Body;
    if (DnsRowsBySqlite3(Agent.DatabasePath(), Rows) == Before)
      break;
  }
  int GoodAnswered = 0, GoodFailed = -1, SilentAnswered = -1, SilentFailed = 0;
  ASSERT_EQ(std::sscanf(Before.c_str(), "%d/%d %d/%d", &GoodAnswered, &GoodFailed, &SilentAnswered,
                        &SilentFailed),
            4)
      << Before;
  EXPECT_GE(GoodAnswered, 1);
  EXPECT_EQ(GoodFailed, 0);
  EXPECT_EQ(SilentAnswered, 0);
  EXPECT_EQ(SilentFailed, GoodAnswered); // one query each per cycle
  const std::vector<std::string> Names = Good.Names();
  EXPECT_EQ(Names.size(), static_cast<size_t>(GoodAnswered));
  for (const std::string &Name : Names) {
    EXPECT_EQ(Name.substr(0, 4), "vtr-");
    EXPECT_EQ(Name.substr(20), ".probe.test");
  }

  // The round trip on loopback is a millisecond or a few; its value is no test.
  const std::string Counts =
      "<answered>" + std::to_string(GoodAnswered) + "</answered><failed>0</failed><p50>";
  const std::string SilentFigures = "</address><answered>0</answered><failed>" +
                                    std::to_string(SilentFailed) + "</failed></item>";
  EXPECT_EQ(Answer.find("\xEF\xBB\xBF<root><resolvers><item><address>" + Good.Address() +
                        "</address>" + Counts),
            0u)
      << Answer;
  EXPECT_NE(Answer.find("<item><address>" + Silent.Address() + SilentFigures +
                        "</resolvers><days><item><day>" + Day + "</day><address>" + Good.Address() +
                        "</address>" + Counts),
            std::string::npos)
      << Answer;
  EXPECT_NE(Answer.find("<item><day>" + Day + "</day><address>" + Silent.Address() + SilentFigures +
                        "</days><command>XmlGetDnsStats</command>"),
            std::string::npos)
      << Answer;
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(DnsProbeAgent, ATestsOwnPathSectionKeepsTheProbeOffUnlessItSaysOtherwise) {
  struct TCase {
    const char *Name;
    std::string ResolvConf, Extra;
    bool Dns;
    std::string Domain;
  } Cases[] = {
      {"the caller's key beside the generated one", "", "[path]\ndns_domain = \"other.test\"\n",
       false, "other.test"},
      {"the caller switches the probe on", "", "[path]\ndns = true\n", true, "example.com"},
      {"the caller's domain wins over the options'", "/tmp/r.conf",
       "[path]\ndns_domain = \"mine.test\"\n", true, "mine.test"},
  };
  for (const TCase &Case : Cases) {
    TAgentOptions Options;
    Options.ResolvConf = Case.ResolvConf;
    Options.ExtraToml = Case.Extra;
    TAgentProcess Agent(Options);
    const TAgentConfig Config = LoadAgentConfig(Agent.ConfigPath(), true);
    EXPECT_EQ(Config.Dns, Case.Dns) << Case.Name;
    EXPECT_EQ(Config.DnsDomain, Case.Domain) << Case.Name;
  }
}
