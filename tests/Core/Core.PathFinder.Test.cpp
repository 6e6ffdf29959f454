// The path finder with a replaced system (routes, route events, hop-limited echoes) and
// the uptime monitor's cycle with the layer echoes, through a replaced pinger and clock.

#include "Core.PathFinder.h"

#include "Core.DB.h"
#include "Core.Uptime.h"
#include "TempJournal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono;

namespace {

const bool ShortBudgetsPath = ShortBudgetsForTestsOf(__FILE__);

// What the replaced system answers; the test changes it between discoveries.
struct TPathWorld {
  // Guards the fields below, which the test changes between calls of the finder.
  std::mutex Lock;
  // Index 0 is IPv4 and index 1 is IPv6, here and in the snapshots.
  TRouteToAddress Route[2];
  TTraceResult Trace[2];
  bool Changed = false;
  // Counts the hop searches, which is how the tests tell a new discovery from an Update that left
  // the path alone.
  int Traces = 0;
};

class TPathTestSystem : public IPathSystem {
public:
  // The finder owns this object but the world stays with the test, which can go on changing it.
  // The world has to outlive the finder, so the tests declare it first.
  explicit TPathTestSystem(TPathWorld &World) : FWorld(World) {}
  TRouteToAddress Route(const TUptimeTarget &Target) override {
    std::lock_guard Guard(FWorld.Lock);
    return FWorld.Route[Target.Family == AF_INET ? 0 : 1];
  }
  bool RoutesChanged() override {
    std::lock_guard Guard(FWorld.Lock);
    // Reading the event clears it, so one change causes one discovery and not another at each
    // later Update.
    return std::exchange(FWorld.Changed, false);
  }
  TTraceResult Trace(const TUptimeTarget &Target, int) override {
    std::lock_guard Guard(FWorld.Lock);
    ++FWorld.Traces;
    return FWorld.Trace[Target.Family == AF_INET ? 0 : 1];
  }

private:
  TPathWorld &FWorld;
};

// An empty Gateway stands for a route that leads straight to a device, such as a VPN or a link
// without a router.
TRouteToAddress PathViaRouter(const std::string &Gateway, const std::string &Device = "eth0") {
  TRouteToAddress Route;
  Route.Gateway = Gateway;
  Route.Device = Device;
  return Route;
}

// Pads the list to MaxHops with empty strings, an empty entry being a hop that did not answer.
// Reached counts from 1, so 2 means the second hop was the target, and 0 means it was not reached.
TTraceResult PathHops(std::vector<std::string> Hops, int Reached = 0, int Error = 0) {
  Hops.resize(TPathFinder::MaxHops);
  // The result's fields come in another order than the parameters here: the error first, Reached
  // last.
  return {Error, Hops, Reached};
}

std::vector<TUptimeTarget> PathTargets(const std::vector<std::string> &Texts) {
  std::vector<TUptimeTarget> Targets;
  for (const std::string &Text : Texts)
    Targets.push_back(TUptimeTarget::Parse(Text));
  return Targets;
}

// One target for each family, so each family has its own discovery. The default options switch the
// finder on and name no router or provider's hop by hand.
TPathFinder NewPathFinder(TPathWorld &World, TPathOptions Options = {true, {}, {}}) {
  return TPathFinder(Options, PathTargets({"203.0.113.7", "2001:db8::7"}),
                     std::make_unique<TPathTestSystem>(World));
}

// A fixed moment, 20,000 days after the epoch, so that FoundAt can be compared exactly.
const system_clock::time_point PathStart = system_clock::time_point{} + hours(24 * 20000);

struct TPathFindCase {
  const char *Name;
  TRouteToAddress Route;
  TTraceResult Trace;
  TPathOptions Options;
  // In each case one of an address and its Unknown text is filled and the other is empty: either
  // the layer was found or there is a reason why not.
  std::string Gateway, GatewayUnknown, Provider, ProviderUnknown;
};

TRouteToAddress PathRouteFailing(int Error) {
  TRouteToAddress Route;
  Route.Error = Error;
  return Route;
}

TRouteToAddress PathLocalRoute() {
  TRouteToAddress Route;
  Route.Local = true;
  Route.Device = "lo";
  return Route;
}

TEST(PathFinder, FindsTheLayersOrStatesWhyNot) {
  const TPathOptions On{true, {}, {}};
  // The second entries are empty, so IPv6 is still discovered. The named addresses differ from the
  // ones the route and the trace give, which shows which of them won.
  const TPathOptions Manual{true, {"192.168.7.1", ""}, {"100.64.9.9", ""}};
  const TPathFindCase Cases[] = {
      {"router and carrier-grade NAT", PathViaRouter("192.168.1.1"),
       PathHops({"192.168.1.1", "100.64.0.1", "203.0.113.1"}), On, "192.168.1.1", "", "100.64.0.1",
       ""},
      {"public first hop", PathViaRouter("10.0.0.1"), PathHops({"10.0.0.1", "", "198.51.100.1"}),
       On, "10.0.0.1", "", "198.51.100.1", ""},
      {"double NAT with a hop beyond", PathViaRouter("192.168.1.1"),
       PathHops({"192.168.1.1", "10.0.0.1", "172.16.5.1", "198.51.100.1"}), On, "192.168.1.1", "",
       "198.51.100.1", ""},
      {"double NAT, nothing beyond answers", PathViaRouter("192.168.1.1"),
       PathHops({"192.168.1.1", "10.0.0.1"}), On, "192.168.1.1", "", "",
       "double NAT (home routers 192.168.1.1, 10.0.0.1) and no hop beyond them answers within 8 "
       "hops"},
      {"silent hops beyond the router", PathViaRouter("192.168.1.1"), PathHops({"192.168.1.1"}), On,
       "192.168.1.1", "", "", "no hop beyond the home network answers within 8 hops"},
      {"the target answers right behind the router", PathViaRouter("192.168.1.1"),
       PathHops({"192.168.1.1", "203.0.113.7"}, 2), On, "192.168.1.1", "", "",
       "no hop beyond the home network answers within 8 hops"},
      {"no default route", PathRouteFailing(ENETUNREACH), PathHops({}), On, "", "no default route",
       "", "no default route"},
      {"VPN", PathViaRouter("", "wg0"), PathHops({}), On, "",
       "the default route leads into a VPN (wg0)", "", "the default route leads into a VPN (wg0)"},
      {"no router on the link", PathViaRouter("", "eth0"), PathHops({}), On, "",
       "the default route leads to no router (eth0)", "",
       "the default route leads to no router (eth0)"},
      {"targets on this machine", PathLocalRoute(), PathHops({}), On, "",
       "the ping targets are addresses of this machine", "",
       "the ping targets are addresses of this machine"},
      {"no ping socket", PathViaRouter("192.168.1.1"), PathHops({}, 0, EACCES), On, "192.168.1.1",
       "", "", "hop-limited echoes cannot be sent: Permission denied"},
      {"named by hand", PathViaRouter("192.168.1.1"), PathHops({"192.168.1.1", "100.64.0.1"}),
       Manual, "192.168.7.1", "", "100.64.9.9", ""},
  };
  for (const TPathFindCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TPathWorld World;
    World.Route[0] = Case.Route;
    World.Trace[0] = Case.Trace;
    // IPv6 has no route in any case, so the hop searches counted below could come from IPv4 alone.
    World.Route[1] = PathRouteFailing(ENETUNREACH);
    TPathFinder Finder = NewPathFinder(World, Case.Options);
    Finder.Update(PathStart, 0);
    const TPathSnapshot Path = Finder.Snapshot();
    EXPECT_TRUE(Path.Enabled);
    EXPECT_EQ(Path.Family[0].Gateway.Address, Case.Gateway);
    EXPECT_EQ(Path.Family[0].Gateway.Unknown, Case.GatewayUnknown);
    EXPECT_EQ(Path.Family[0].Provider.Address, Case.Provider);
    EXPECT_EQ(Path.Family[0].Provider.Unknown, Case.ProviderUnknown);
    EXPECT_EQ(Path.Family[0].Gateway.Manual, !Case.Options.Gateway[0].empty());
    EXPECT_EQ(Path.Family[1].Gateway.Unknown, "no default route");
    EXPECT_FALSE(Path.Family[1].HasRoute);
    // Named by hand, the provider's hop is not searched.
    if (!Case.Options.Provider[0].empty()) {
      EXPECT_EQ(World.Traces, 0);
    }
  }
}

// A link-local address means nothing without its interface, so the probe needs both the "%lo" in
// its text and a scope id.
TEST(PathFinder, IPv6RouterOnALinkLocalAddressIsProbedOnItsInterface) {
  TPathWorld World;
  World.Route[0] = PathRouteFailing(ENETUNREACH);
  // The interface name has to resolve to an index on the machine that runs the test, hence the
  // loopback device rather than the usual "eth0".
  World.Route[1] = PathViaRouter("fe80::1", "lo");
  World.Trace[1] = PathHops({"fe80::1", "2001:db8:ff::1"});
  TPathFinder Finder = NewPathFinder(World);
  Finder.Update(PathStart, 0);
  const std::vector<TLayerProbe> Probes = Finder.Probes();
  // IPv4 has no route and adds no probe. The two left are the IPv6 router and then the provider's
  // hop, an order that Record's callers rely on.
  ASSERT_EQ(Probes.size(), 2u);
  EXPECT_EQ(Probes[0].Address.Text, "fe80::1%lo");
  EXPECT_EQ(Probes[0].Address.Family, AF_INET6);
  EXPECT_NE(Probes[0].Address.ScopeId, 0u);
  EXPECT_EQ(Probes[1].Address.Text, "2001:db8:ff::1");
  EXPECT_EQ(Probes[1].Layer, TPathLayer::Provider);
}

TEST(PathFinder, FindsAgainOnRouteEventsAndHourlyOnly) {
  TPathWorld World;
  World.Route[0] = PathViaRouter("192.168.1.1");
  World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.1"});
  World.Route[1] = PathRouteFailing(ENETUNREACH);
  TPathFinder Finder = NewPathFinder(World);
  Finder.Update(PathStart, 0);
  // Update takes the wall time, which ends up in FoundAt, and a steady time in milliseconds, which
  // decides when the next search is due.
  Finder.Update(PathStart + seconds(10), 10000);
  EXPECT_EQ(World.Traces, 1);
  {
    std::lock_guard Guard(World.Lock);
    World.Route[0] = PathViaRouter("192.168.2.1");
    World.Trace[0] = PathHops({"192.168.2.1", "100.64.0.2"});
    World.Changed = true;
  }
  Finder.Update(PathStart + seconds(20), 20000);
  EXPECT_EQ(World.Traces, 2);
  TPathSnapshot Path = Finder.Snapshot();
  EXPECT_EQ(Path.Family[0].Gateway.Address, "192.168.2.1");
  EXPECT_EQ(Path.Family[0].Provider.Address, "100.64.0.2");
  EXPECT_EQ(Path.Family[0].Gateway.FoundAt, PathStart + seconds(20));
  // The interval runs from the last discovery at 20000 and not from the start, so one millisecond
  // less than RediscoverMs after it is still too early.
  Finder.Update(PathStart + seconds(30), 20000 + TPathFinder::RediscoverMs - 1);
  EXPECT_EQ(World.Traces, 2);
  Finder.Update(PathStart + hours(1), 20000 + TPathFinder::RediscoverMs);
  EXPECT_EQ(World.Traces, 3);
  // The same path found again keeps the time it was found.
  EXPECT_EQ(Finder.Snapshot().Family[0].Provider.FoundAt, PathStart + seconds(20));
}

TEST(PathFinder, ANothingBeyondTheRouterIsSearchedAgainAfterAMinute) {
  TPathWorld World;
  World.Route[0] = PathViaRouter("192.168.1.1");
  World.Trace[0] = PathHops({"192.168.1.1"});
  World.Route[1] = PathRouteFailing(ENETUNREACH);
  TPathFinder Finder = NewPathFinder(World);
  Finder.Update(PathStart, 0);
  // One millisecond before the retry is due, the failed search must not be repeated.
  Finder.Update(PathStart + seconds(59), TPathFinder::RetryMs - 1);
  EXPECT_EQ(World.Traces, 1);
  {
    std::lock_guard Guard(World.Lock);
    // No route event is raised with this change, so only the retry time can bring the new hop in.
    World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.1"});
  }
  Finder.Update(PathStart + seconds(60), TPathFinder::RetryMs);
  EXPECT_EQ(World.Traces, 2);
  EXPECT_EQ(Finder.Snapshot().Family[0].Provider.Address, "100.64.0.1");
  // Found: the hourly search again.
  Finder.Update(PathStart + seconds(120), 2 * TPathFinder::RetryMs);
  // A full RetryMs has passed since the second search, so the count would be 3 if the short
  // interval still held.
  EXPECT_EQ(World.Traces, 2);
}

TEST(PathFinder, KeepsTheKnownLayersWhileTheLineIsDownAndDistrustsAChangingHop) {
  TPathWorld World;
  World.Route[0] = PathViaRouter("192.168.1.1");
  World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.1"});
  World.Route[1] = PathRouteFailing(ENETUNREACH);
  TPathFinder Finder = NewPathFinder(World);
  int64_t Ms = 0;
  // Each call raises a route event, so each one is a discovery of its own although the clock moves
  // on by just one second.
  auto Again = [&](TRouteToAddress Route, TTraceResult Trace) {
    {
      std::lock_guard Guard(World.Lock);
      World.Route[0] = std::move(Route);
      World.Trace[0] = std::move(Trace);
      World.Changed = true;
    }
    Ms += 1000;
    Finder.Update(PathStart + milliseconds(Ms), Ms);
    return Finder.Snapshot().Family[0];
  };
  Finder.Update(PathStart, 0);
  // Nothing beyond the router answers now: the hop found before stays.
  TPathSnapshot::TFamily Family = Again(PathViaRouter("192.168.1.1"), PathHops({"192.168.1.1"}));
  EXPECT_EQ(Family.Provider.Address, "100.64.0.1");
  EXPECT_TRUE(Family.Provider.Unknown.empty());
  // The route is gone (the router's link is down): the router stays the one to ask.
  Family = Again(PathRouteFailing(ENETUNREACH), PathHops({}));
  EXPECT_FALSE(Family.HasRoute);
  EXPECT_EQ(Family.Gateway.Address, "192.168.1.1");
  EXPECT_TRUE(Family.Gateway.Unknown.empty());
  // Both layers are still probed without a route, since the kept addresses are what tells where
  // the line is broken.
  EXPECT_EQ(Finder.Probes().size(), 2u);
  // Another hop at each of three discoveries in a row: not to be trusted.
  Again(PathViaRouter("192.168.1.1"), PathHops({"192.168.1.1", "100.64.0.2"}));
  Again(PathViaRouter("192.168.1.1"), PathHops({"192.168.1.1", "100.64.0.3"}));
  EXPECT_TRUE(Finder.Snapshot().Family[0].Provider.Unknown.empty());
  Family = Again(PathViaRouter("192.168.1.1"), PathHops({"192.168.1.1", "100.64.0.4"}));
  EXPECT_EQ(Family.Provider.Unknown, "the provider's first hop changes");
  // A hop that is not trusted is no longer probed, while the router keeps its probe.
  ASSERT_EQ(Finder.Probes().size(), 1u);
  EXPECT_EQ(Finder.Probes()[0].Layer, TPathLayer::Gateway);
}

TEST(PathFinder, EchoStatesTellSilentFromNeverAnswered) {
  TPathWorld World;
  World.Route[0] = PathViaRouter("192.168.1.1");
  World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.1"});
  World.Route[1] = PathRouteFailing(ENETUNREACH);
  TPathFinder Finder = NewPathFinder(World);
  Finder.Update(PathStart, 0);
  const TEchoResult Answer{true, true, true, 3}, Lost{true, true, false, 0},
      NotSent{false, false, false, 0};
  struct TStep {
    TEchoResult Gateway, Provider;
    TLayerEcho GatewayState, ProviderState;
  };
  // The router's first two losses are NeverAnswered because no answer came before them; after its
  // answer in the third step the same loss is Silent. The provider's unsent echo in that step does
  // not erase its earlier answer, so its loss in the fourth is Silent too.
  const TStep Steps[] = {
      {Lost, Answer, TLayerEcho::NeverAnswered, TLayerEcho::Answered},
      {Lost, Lost, TLayerEcho::NeverAnswered, TLayerEcho::Silent},
      {Answer, NotSent, TLayerEcho::Answered, TLayerEcho::NotProbed},
      {Lost, Lost, TLayerEcho::Silent, TLayerEcho::Silent},
  };
  for (const TStep &Step : Steps) {
    const std::vector<TLayerProbe> Probes = Finder.Probes();
    ASSERT_EQ(Probes.size(), 2u);
    TPathCycle Cycle;
    // Results belong to probes by position, router first, so the list passed in must be the one
    // the echoes were sent for.
    Finder.Record(Probes, {Step.Gateway, Step.Provider}, Cycle);
    EXPECT_EQ(Cycle.Gateway[0], Step.GatewayState);
    EXPECT_EQ(Cycle.Provider[0], Step.ProviderState);
    EXPECT_EQ(Cycle.Gateway[1], TLayerEcho::NotProbed);
    EXPECT_EQ(Finder.Snapshot().Family[0].Gateway.LastEcho, Step.GatewayState);
  }
  // Another router: not one answer from it yet.
  {
    std::lock_guard Guard(World.Lock);
    World.Route[0] = PathViaRouter("192.168.9.1");
    World.Changed = true;
  }
  Finder.Update(PathStart + seconds(60), 60000);
  TPathCycle Cycle;
  Finder.Record(Finder.Probes(), {Lost, Lost}, Cycle);
  // The old router would be Silent here, having answered in the third step. The new address starts
  // without that history.
  EXPECT_EQ(Cycle.Gateway[0], TLayerEcho::NeverAnswered);
}

TEST(PathFinder, TheJournalSaysWhatWasFoundAndEachChangeOnce) {
  TTempJournal Journal;
  TPathWorld World;
  World.Route[0] = PathViaRouter("192.168.1.1");
  World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.1"});
  World.Route[1] = PathViaRouter("fe80::1", "lo");
  World.Trace[1] = PathHops({"fe80::1"});
  TPathFinder Finder = NewPathFinder(World);
  int64_t Ms = 0;
  // Passing true raises a route event and so forces a discovery, which is the moment a line could
  // be written.
  auto Next = [&](bool Changed) {
    {
      std::lock_guard Guard(World.Lock);
      World.Changed = Changed;
    }
    Ms += 10000;
    Finder.Update(PathStart + milliseconds(Ms), Ms);
  };
  Finder.Update(PathStart, 0);
  Next(true); // the same path: no line
  {
    std::lock_guard Guard(World.Lock);
    // A single change of the hop is accepted, so the new address is expected in the journal and
    // not the text about a changing hop.
    World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.9"});
  }
  Next(true);
  {
    std::lock_guard Guard(World.Lock);
    World.Route[0] = PathRouteFailing(ENETUNREACH);
  }
  Next(true);
  std::vector<std::string> Lines;
  // The journal may hold other entries. rfind with position 0 can match at the very start alone,
  // which makes it a test for the prefix.
  for (const TTempJournal::TEntry &Entry : Journal.Entries())
    if (Entry.Text.rfind("Path (", 0) == 0) {
      Lines.push_back(Entry.Text);
      EXPECT_EQ(Entry.Type, 2) << Entry.Text;
    }
  // Comparing the whole list checks the order and that nothing is repeated. Four discoveries give
  // two lines, none, one and one; the IPv6 path stays the same after the first and is not written
  // again.
  EXPECT_EQ(Lines,
            (std::vector<std::string>{
                "Path (IPv4): router 192.168.1.1, provider's first hop 100.64.0.1",
                "Path (IPv6): router fe80::1%lo, provider's first hop unknown (no hop beyond the "
                "home network answers within 8 hops)",
                "Path (IPv4): router 192.168.1.1, provider's first hop 100.64.0.9",
                "Path (IPv4): router 192.168.1.1, provider's first hop 100.64.0.9 (no route now: "
                "the last router is kept)"}));
}

// The real netlink, asked only: targets on this machine have no router to probe, and
// nothing is sent.
TEST(PathFinder, TargetsOnThisMachineHaveNoPathToProbe) {
  TPathFinder Finder({true, {}, {}}, PathTargets({"127.0.0.1"}));
  Finder.Update(PathStart, 0);
  const TPathSnapshot Path = Finder.Snapshot();
  EXPECT_EQ(Path.Family[0].Gateway.Unknown, "the ping targets are addresses of this machine");
  EXPECT_EQ(Path.Family[0].Provider.Unknown, "the ping targets are addresses of this machine");
  EXPECT_TRUE(Finder.Probes().empty());
}

TEST(PathFinder, HomeAddresses) {
  const std::pair<const char *, bool> Cases[] = {
      {"10.1.2.3", true},       {"172.16.0.1", true},    {"172.31.255.1", true},
      {"172.32.0.1", false},    {"192.168.0.1", true},   {"169.254.1.1", true},
      {"100.64.0.1", false},    {"198.51.100.1", false}, {"fe80::1", true},
      {"fd00::1", true},        {"fc00::1", true},       {"2001:db8::1", false},
      {"not an address", false}};
  for (const auto &[Text, Home] : Cases)
    EXPECT_EQ(IsHomeAddress(Text), Home) << Text;
}

// ---------------------------------------------------------------------------------
// The monitor's cycle with the layers.

// Each address's answer per cycle: a round trip in ms, or -1 for none. The clock's
// wait ends a cycle; after Cycles of them it blocks until the monitor stops.
struct TPathRun {
  // The monitor works through the pinger, the clock and the sink while the test waits on Done, so
  // they share this lock.
  std::mutex Lock;
  std::condition_variable Done;
  std::map<std::string, std::vector<int>> Answers;
  std::vector<std::string> Pinged;
  std::vector<TPathCycle> Reported;
  int Cycles = 0;
  int Waits = 0;
  // The replaced time in milliseconds. It moves when a ping or a wait adds to it, so durations
  // come out exact however slowly the test runs.
  int64_t Steady = 0;

  // The wait comes at the end of a cycle, so the number of waits so far is the index of the
  // running one: 0 during the first. The caller holds Lock.
  int Cycle() const { return Waits; }
};

class TPathTestPinger : public IUptimePinger {
public:
  explicit TPathTestPinger(TPathRun &Run) : FRun(Run) {}
  bool Ping(const TUptimeTarget &Target, uint32_t, uint32_t &RoundTrip) override {
    std::lock_guard Guard(FRun.Lock);
    FRun.Pinged.push_back(Target.Text);
    // An address that is not in the map gets an empty list here and so does not answer, like one
    // whose list is shorter than the run.
    const std::vector<int> &Answers = FRun.Answers[Target.Text];
    const size_t Cycle = static_cast<size_t>(FRun.Cycle());
    const int Answer = Cycle < Answers.size() ? Answers[Cycle] : -1;
    // A lost echo costs a full second and an answer its round trip, as if the monitor had really
    // waited for it.
    FRun.Steady += Answer < 0 ? 1000 : Answer;
    if (Answer < 0)
      return false;
    RoundTrip = static_cast<uint32_t>(Answer);
    return true;
  }

private:
  TPathRun &FRun;
};

class TPathTestClock : public IUptimeClock {
public:
  explicit TPathTestClock(TPathRun &Run) : FRun(Run) {}
  // Derived from the steady time, so the two clocks cannot drift apart.
  system_clock::time_point Now() override {
    std::lock_guard Guard(FRun.Lock);
    return PathStart + milliseconds(FRun.Steady);
  }
  int64_t SteadyMs() override {
    std::lock_guard Guard(FRun.Lock);
    return FRun.Steady;
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) override {
    {
      std::lock_guard Guard(FRun.Lock);
      // The whole timeout is added at once instead of being slept through.
      FRun.Steady += TimeoutMs;
      ++FRun.Waits;
      FRun.Done.notify_all();
      // While cycles are left, the event is just polled, so the next cycle starts immediately but
      // a shutdown is still noticed.
      if (FRun.Waits < FRun.Cycles)
        return Shutdown.WaitFor(milliseconds(0)) == TWaitResult::wrSignaled;
    }
    // Waits without Lock. Holding it here would keep the test from waking up on Done, and the
    // monitor would then not be told to stop.
    return Shutdown.WaitFor() == TWaitResult::wrSignaled;
  }

private:
  TPathRun &FRun;
};

// Reads the database with the sqlite3 program, which must be installed. It prints a row per line
// with "|" between the columns, the form the expected texts use.
std::string PathSqlite3(const std::string &Path, const std::string &Command) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", Path, Command}, &Output), 0) << Output;
  return Output;
}

TEST(PathFinderInMonitor, EachCycleProbesTheLayersAfterTheTargetsAndKeepsThemApart) {
  TTempDir Dir;
  TPathWorld World;
  World.Route[0] = PathViaRouter("192.168.1.1");
  World.Trace[0] = PathHops({"192.168.1.1", "100.64.0.1"});
  World.Route[1] = PathRouteFailing(ENETUNREACH);
  TPathRun Run;
  Run.Cycles = 3;
  // Cycle 1: the line is down beyond the provider; cycle 2: the provider's hop is silent.
  Run.Answers = {{"203.0.113.7", {20, -1, -1}},
                 {"203.0.113.8", {22, -1, -1}},
                 {"192.168.1.1", {1, 1, 2}},
                 {"100.64.0.1", {5, 6, -1}}};
  // Declared outside the block because the monitor it is copied from is gone by the time it is
  // checked.
  TPathSnapshot Path;
  {
    // The block ends before the checks, so the monitor has stopped and the database is closed when
    // sqlite3 opens the file. The monitor is declared after the database it uses and is therefore
    // destroyed first.
    TDatabase Db(Dir.Path());
    TUptimeOptions Options;
    Options.Targets = {"203.0.113.7", "203.0.113.8"};
    Options.PingInterval = [] { return 10; };
    Options.Path.Enabled = true;
    Options.PathSystem = [&World] { return std::make_unique<TPathTestSystem>(World); };
    Options.Sink.PathCycle = [&Run](const TPathCycle &Cycle) {
      std::lock_guard Guard(Run.Lock);
      Run.Reported.push_back(Cycle);
    };
    TUptimeMonitor Monitor(Db, std::move(Options), std::make_unique<TPathTestPinger>(Run),
                           std::make_unique<TPathTestClock>(Run));
    {
      // The lock has its own block, since the monitor may need it again through the clock or the
      // sink while it is being stopped.
      std::unique_lock Guard(Run.Lock);
      // Hang guard.
      ASSERT_TRUE(Run.Done.wait_for(Guard, seconds(10), [&] { return Run.Waits >= Run.Cycles; }));
    }
    Path = Monitor.Path();
  }
  // Fatal, because the loop below reads three entries. No lock is needed any more, as the monitor
  // is gone.
  ASSERT_EQ(Run.Reported.size(), 3u);
  const TLayerEcho Gateways[] = {TLayerEcho::Answered, TLayerEcho::Answered, TLayerEcho::Answered};
  const TLayerEcho Providers[] = {TLayerEcho::Answered, TLayerEcho::Answered, TLayerEcho::Silent};
  const bool Up[] = {true, false, false};
  for (size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Run.Reported[I].Gateway[0], Gateways[I]);
    EXPECT_EQ(Run.Reported[I].Provider[0], Providers[I]);
    EXPECT_EQ(Run.Reported[I].Gateway[1], TLayerEcho::NotProbed);
    // One answering target would do, but here both answer in the first cycle and neither does
    // later. The layers' answers in the later cycles must not make the line count as up.
    EXPECT_EQ(Run.Reported[I].TargetsAnswered, Up[I]);
    EXPECT_EQ(Run.Reported[I].TargetsSent, 2);
  }
  // The layers come after the targets; the layers' time is not the cycle's.
  EXPECT_EQ(std::vector<std::string>(Run.Pinged.begin(), Run.Pinged.begin() + 4),
            (std::vector<std::string>{"203.0.113.7", "203.0.113.8", "192.168.1.1", "100.64.0.1"}));
  // 20 ms and 22 ms for the two targets. With the layers' 1 ms and 5 ms it would be 48.
  EXPECT_EQ(Run.Reported[0].Ended - Run.Reported[0].Began, milliseconds(42));
  EXPECT_EQ(Path.Family[0].Gateway.LastEcho, TLayerEcho::Answered);
  EXPECT_EQ(Path.Family[0].Provider.LastEcho, TLayerEcho::Silent);
  const std::string File = Dir.File("Vantor.DB");
  // Targets' rows count the targets only; the layers have their own.
  EXPECT_EQ(PathSqlite3(File, "SELECT TARGET, ANSWERED, LOST FROM LATENCY ORDER BY TARGET"),
            "203.0.113.7|1|2\n203.0.113.8|1|2\n");
  // Counted by cycle and not by echo: one cycle with answers and two without, although four target
  // echoes were lost.
  EXPECT_EQ(PathSqlite3(File, "SELECT PING_COUNT, LOST_COUNT FROM UPTIME"), "1|2\n");
  // The router answered all three times, the provider's hop twice out of three. The last column is
  // 1 when a histogram was stored.
  EXPECT_EQ(PathSqlite3(File, "SELECT LAYER, FAMILY, ADDRESS, ANSWERED, LOST, "
                              "length(HISTOGRAM) > 0 FROM LAYER_LATENCY ORDER BY LAYER"),
            "gateway|4|192.168.1.1|3|0|1\nprovider|4|100.64.0.1|2|1|1\n");
}

TEST(PathFinderInMonitor, OffProbesNothingAndKnowsNothing) {
  TTempDir Dir;
  TPathRun Run;
  Run.Cycles = 1;
  Run.Answers = {{"203.0.113.7", {20}}};
  bool Reported = false;
  TPathCycle Cycle;
  TPathSnapshot Path;
  {
    TDatabase Db(Dir.Path());
    TUptimeOptions Options;
    Options.Targets = {"203.0.113.7"};
    // Gives no system at all: with the path finder left off, the cycle has to get by without one.
    Options.PathSystem = [] { return std::unique_ptr<IPathSystem>(); };
    Options.Sink.PathCycle = [&](const TPathCycle &Seen) {
      std::lock_guard Guard(Run.Lock);
      Reported = true;
      Cycle = Seen;
    };
    TUptimeMonitor Monitor(Db, std::move(Options), std::make_unique<TPathTestPinger>(Run),
                           std::make_unique<TPathTestClock>(Run));
    {
      std::unique_lock Guard(Run.Lock);
      // Hang guard.
      ASSERT_TRUE(Run.Done.wait_for(Guard, seconds(10), [&] { return Run.Waits >= 1; }));
    }
    Path = Monitor.Path();
  }
  // The cycle is reported even when no layers are probed, with their states as NotProbed.
  ASSERT_TRUE(Reported);
  EXPECT_EQ(Run.Pinged, std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(Cycle.Gateway[0], TLayerEcho::NotProbed);
  EXPECT_FALSE(Path.Enabled);
  // The table is there all the same, just without rows.
  EXPECT_EQ(PathSqlite3(Dir.File("Vantor.DB"), "SELECT COUNT(*) FROM LAYER_LATENCY"), "0\n");
}

} // namespace
