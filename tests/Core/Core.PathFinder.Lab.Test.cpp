// The real path finder in a chain of namespaces: the agent's machine, a home router
// (private addresses towards the agent), a provider's router (100.64.0.0/10 and
// documentation addresses) and the Internet side with the targets. The kernel's
// routes, its route events and the hop-limited echoes are the real ones.

#include "Core.Uptime.h"

#include "Core.DB.h"
#include "IPUtil.Trace.h"
#include "IPUtil.h"
#include "NetLab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using namespace std::chrono;

namespace {

// The address as the kernel writes it ("fd00:77::2" for "fd00:77:0::2").
std::string PathCanonical6(const std::string &Text) {
  in6_addr Address{};
  char Out[INET6_ADDRSTRLEN] = {};
  inet_pton(AF_INET6, Text.c_str(), &Address);
  return inet_ntop(AF_INET6, &Address, Out, sizeof Out) ? Out : Text;
}

class PathFinderLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TNetLab::Available())
      GTEST_SKIP() << "needs root and network namespaces";
    char Template[] = "/tmp/vtr-path-lab-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FDir = Template;
    FDb = std::make_unique<TDatabase>(FDir);
    FLab = std::make_unique<TNetLab>();
    const std::string Agent = FLab->AddNamespace("agent"), Router = FLab->AddNamespace("home"),
                      Provider = FLab->AddNamespace("isp"), Internet = FLab->AddNamespace("net");
    FProvider = Provider;
    FHome = FLab->Connect(Agent, Router);
    const TVethLink Access = FLab->Connect(Router, Provider);
    const TVethLink Upstream = FLab->Connect(Provider, Internet);
    // The access link carries the provider's addresses only.
    for (const auto &[Namespace, Device, Address4, Address6] :
         {std::tuple{Router, Access.DeviceA, Access.AddressA4, Access.AddressA6},
          std::tuple{Provider, Access.DeviceB, Access.AddressB4, Access.AddressB6}}) {
      FLab->Exec(Namespace, {"ip", "addr", "del", Address4 + "/24", "dev", Device});
      FLab->Exec(Namespace, {"ip", "-6", "addr", "del", Address6 + "/64", "dev", Device});
    }
    FLab->AddAddress(Router, Access.DeviceA, "100.64.1.1/24");
    FLab->AddAddress(Provider, Access.DeviceB, "100.64.1.2/24");
    FLab->AddAddress(Router, Access.DeviceA, "2001:db8:1::1/64");
    FLab->AddAddress(Provider, Access.DeviceB, "2001:db8:1::2/64");
    FLab->AddAddress(Provider, Upstream.DeviceA, "198.51.100.1/24");
    FLab->AddAddress(Internet, Upstream.DeviceB, "198.51.100.2/24");
    FLab->AddAddress(Provider, Upstream.DeviceA, "2001:db8:2::1/64");
    FLab->AddAddress(Internet, Upstream.DeviceB, "2001:db8:2::2/64");
    for (const std::string &Forwarding : {Router, Provider}) {
      FLab->Sysctl(Forwarding, "net.ipv4.ip_forward", "1");
      FLab->Sysctl(Forwarding, "net.ipv6.conf.all.forwarding", "1");
      // Every hop-limited echo gets its "time exceeded", however fast the test runs.
      FLab->Sysctl(Forwarding, "net.ipv4.icmp_ratelimit", "0");
      FLab->Sysctl(Forwarding, "net.ipv6.icmp.ratelimit", "0");
    }
    FLab->Sysctl(Agent, "net.ipv4.ping_group_range", "0 2147483647");
    Route(Agent, {"default", "via", FHome.AddressB4});
    Route(Agent, {"-6", "default", "via", FHome.AddressB6});
    Route(Router, {"default", "via", "100.64.1.2"});
    Route(Router, {"-6", "default", "via", "2001:db8:1::2"});
    Route(Provider, {"10.77.0.0/16", "via", "100.64.1.1"});
    Route(Provider, {"-6", "fd00:77::/32", "via", "2001:db8:1::1"});
    Route(Internet, {"default", "via", "198.51.100.1"});
    Route(Internet, {"-6", "default", "via", "2001:db8:2::1"});
  }
  void TearDown() override {
    FMonitor.reset();
    FLab.reset();
    FDb.reset();
    if (!FDir.empty())
      std::filesystem::remove_all(FDir);
  }
  void Route(const std::string &Namespace, std::vector<std::string> Arguments) {
    std::vector<std::string> Argv{"ip"};
    const bool V6 = Arguments.front() == "-6";
    if (V6) {
      Argv.push_back("-6");
      Arguments.erase(Arguments.begin());
    }
    Argv.insert(Argv.end(), {"route", "replace"});
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    FLab->Exec(Namespace, Argv);
  }
  void StartMonitor() {
    TNetNsScope In(FHome.NamespaceA);
    TUptimeOptions Options;
    Options.Targets = {"198.51.100.2", "2001:db8:2::2"};
    Options.PingInterval = [] { return 1; };
    Options.Path.Enabled = true;
    FMonitor = std::make_unique<TUptimeMonitor>(*FDb, std::move(Options));
  }
  bool WaitFor(const std::function<bool(const TPathSnapshot &)> &Condition) {
    auto Deadline = steady_clock::now() + seconds(20); // a hang guard
    while (!Condition(FMonitor->Path()) && steady_clock::now() < Deadline)
      std::this_thread::sleep_for(milliseconds(5));
    return Condition(FMonitor->Path());
  }
  std::string LayerRows() {
    TLockGuard<TSQLiteDBEx> Guard(*FDb);
    TSQLiteQuery Query(*FDb, "SELECT LAYER, FAMILY, ADDRESS, ANSWERED > 0 FROM LAYER_LATENCY "
                             "ORDER BY FAMILY, LAYER, ADDRESS");
    std::string Text;
    while (FDb->Next())
      Text += FDb->GetFieldAsString(0) + " " + FDb->GetFieldAsString(1) + " " +
              FDb->GetFieldAsString(2) + " " + FDb->GetFieldAsString(3) + ";";
    return Text;
  }

  std::string FDir;
  std::unique_ptr<TNetLab> FLab;
  TVethLink FHome;
  std::string FProvider;
  std::unique_ptr<TDatabase> FDb;
  std::unique_ptr<TUptimeMonitor> FMonitor;
};

TEST_F(PathFinderLab, FindsTheRouterAndTheProvidersHopAndFollowsARouteChange) {
  StartMonitor();
  ASSERT_TRUE(WaitFor([](const TPathSnapshot &Path) {
    return Path.Family[0].Provider.LastEcho == TLayerEcho::Answered &&
           Path.Family[1].Provider.LastEcho == TLayerEcho::Answered;
  })) << FMonitor->Path().Family[0].Provider.Unknown
      << " / " << FMonitor->Path().Family[1].Provider.Unknown;
  TPathSnapshot Path = FMonitor->Path();
  EXPECT_TRUE(Path.Family[0].HasRoute);
  EXPECT_EQ(Path.Family[0].Gateway.Address, FHome.AddressB4);
  EXPECT_EQ(Path.Family[0].Gateway.LastEcho, TLayerEcho::Answered);
  EXPECT_EQ(Path.Family[0].Provider.Address, "100.64.1.2");
  EXPECT_EQ(Path.Family[1].Gateway.Address, PathCanonical6(FHome.AddressB6));
  EXPECT_EQ(Path.Family[1].Provider.Address, "2001:db8:1::2");
  EXPECT_FALSE(Path.Family[0].Gateway.Manual);

  // The provider's router stops answering echoes (its "time exceeded" still comes):
  // silent, not "does not answer pings", since it answered before.
  FLab->Sysctl(FProvider, "net.ipv4.icmp_echo_ignore_all", "1");
  ASSERT_TRUE(WaitFor([](const TPathSnapshot &Path) {
    return Path.Family[0].Provider.LastEcho == TLayerEcho::Silent;
  }));
  EXPECT_EQ(FMonitor->Path().Family[0].Gateway.LastEcho, TLayerEcho::Answered);
  EXPECT_EQ(FMonitor->Path().Family[1].Provider.LastEcho, TLayerEcho::Answered);
  FLab->Sysctl(FProvider, "net.ipv4.icmp_echo_ignore_all", "0");

  // A second address of the home router becomes the way out: the route event brings
  // the new router at the next cycle, long before the hourly search.
  FLab->AddAddress(FHome.NamespaceB, FHome.DeviceB, "10.77.0.3/24");
  Route(FHome.NamespaceA, {"default", "via", "10.77.0.3"});
  ASSERT_TRUE(WaitFor([](const TPathSnapshot &Path) {
    return Path.Family[0].Gateway.Address == "10.77.0.3" &&
           Path.Family[0].Gateway.LastEcho == TLayerEcho::Answered;
  })) << FMonitor->Path().Family[0].Gateway.Address;
  EXPECT_EQ(FMonitor->Path().Family[0].Provider.Address, "100.64.1.2");

  // The way out is gone: the router known before is kept and asked.
  FLab->Exec(FHome.NamespaceA, {"ip", "route", "del", "default"});
  ASSERT_TRUE(WaitFor([](const TPathSnapshot &Path) { return !Path.Family[0].HasRoute; }));
  Path = FMonitor->Path();
  EXPECT_EQ(Path.Family[0].Gateway.Address, "10.77.0.3");
  EXPECT_TRUE(Path.Family[0].Gateway.Unknown.empty());

  FMonitor.reset();
  const std::string Rows = LayerRows();
  for (const std::string &Row :
       {"gateway 4 " + FHome.AddressB4 + " 1;", std::string("gateway 4 10.77.0.3 1;"),
        std::string("provider 4 100.64.1.2 1;"),
        "gateway 6 " + PathCanonical6(FHome.AddressB6) + " 1;",
        std::string("provider 6 2001:db8:1::2 1;")})
    EXPECT_NE(Rows.find(Row), std::string::npos) << Row << " in " << Rows;
}

// The hop search itself, over a ping socket and over a raw one (an installed agent has
// CAP_NET_RAW and often no ping_group_range that admits it).
TEST_F(PathFinderLab, TheHopSearchFindsEachHopOverEitherKindOfSocket) {
  struct TKindCase {
    const char *Name;
    TPingSocketKind Kind;
  } Kinds[] = {{"ping socket", TPingSocketKind::pskDatagram},
               {"raw socket", TPingSocketKind::pskRaw}};
  TNetNsScope In(FHome.NamespaceA);
  // The first IPv6 echoes through the new namespaces may be lost while their routers
  // resolve each other: one search first, whatever it finds.
  in6_addr Warm6{};
  inet_pton(AF_INET6, "2001:db8:2::2", &Warm6);
  TraceHops(AF_INET6, &Warm6, 8, 1000);
  for (const TKindCase &Kind : Kinds) {
    SCOPED_TRACE(Kind.Name);
    SetPingSocketKind(Kind.Kind);
    in_addr Target4{};
    in6_addr Target6{};
    inet_pton(AF_INET, "198.51.100.2", &Target4);
    inet_pton(AF_INET6, "2001:db8:2::2", &Target6);
    const TTraceResult Trace4 = TraceHops(AF_INET, &Target4, 8, 2000);
    const TTraceResult Trace6 = TraceHops(AF_INET6, &Target6, 8, 2000);
    SetPingSocketKind(TPingSocketKind::pskAuto);
    EXPECT_EQ(Trace4.Error, 0);
    ASSERT_EQ(Trace4.Hops.size(), 8u);
    EXPECT_EQ(Trace4.Hops[0], FHome.AddressB4);
    EXPECT_EQ(Trace4.Hops[1], "100.64.1.2");
    EXPECT_EQ(Trace4.Hops[2], "198.51.100.2");
    EXPECT_EQ(Trace4.Reached, 3);
    EXPECT_EQ(Trace6.Error, 0);
    ASSERT_EQ(Trace6.Hops.size(), 8u);
    EXPECT_EQ(Trace6.Hops[0], PathCanonical6(FHome.AddressB6));
    EXPECT_EQ(Trace6.Hops[1], "2001:db8:1::2");
    EXPECT_EQ(Trace6.Reached, 3);
  }
}

} // namespace
