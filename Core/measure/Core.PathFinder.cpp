/*
 * Works out which router and which first provider hop lie between this machine and its targets,
 * and keeps the state of both for IPv4 and IPv6. When a search is due, Update runs Discover for
 * each family that has a target: FindGateway asks for the route, FindProvider traces the hops,
 * Keep stores the result in FState and JournalPath logs a changed line. In each cycle Probes lists
 * the layers worth an echo and Record takes the results in the same order. FState is shared with
 * the callers of Snapshot and is touched under FLock; the searches themselves run without the
 * lock.
 */
#include "Core.PathFinder.h"

#include "Core.Logger.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

class TSystemPath : public IPathSystem {
public:
  TRouteToAddress Route(const TUptimeTarget &Target) override {
    return RouteTo(Target.Family, Target.Address());
  }
  bool RoutesChanged() override { return FEvents.Changed(); }
  TTraceResult Trace(const TUptimeTarget &Target, int MaxHops) override {
    return TraceHops(Target.Family, Target.Address(), MaxHops, TPathFinder::TraceTimeoutMs);
  }

private:
  TRouteEvents FEvents;
};

const char *FamilyName(int Index) {
  return Index == 0 ? "IPv4" : "IPv6";
}

// Tests the ten bits of fe80::/10: the first byte is 0xfe and the top two bits of the second are
// 10, so fe80 to febf match and fec0 does not. Text with an interface suffix such as "%eth0" does
// not parse and gives false.
bool IsLinkLocal6(const std::string &Text) {
  in6_addr Address;
  return inet_pton(AF_INET6, Text.c_str(), &Address) == 1 && Address.s6_addr[0] == 0xfe &&
         (Address.s6_addr[1] & 0xc0) == 0x80;
}

// "fe80::1%eth0" for people; the echo takes the address and the interface apart.
TUptimeTarget ProbeAddress(const std::string &Text) {
  const size_t Percent = Text.find('%');
  // Without a "%" Percent is npos and the whole text is parsed. Parse can throw
  // std::invalid_argument, which Probes catches.
  TUptimeTarget Target = TUptimeTarget::Parse(Text.substr(0, Percent));
  // The full text is put back, interface included, since the hourly rows are keyed by it.
  Target.Text = Text;
  if (Percent != std::string::npos)
    Target.ScopeId = if_nametoindex(Text.substr(Percent + 1).c_str());
  return Target;
}

std::string Join(const std::vector<std::string> &Items) {
  std::string Text;
  for (const std::string &Item : Items)
    Text += (Text.empty() ? "" : ", ") + Item;
  return Text;
}

std::string LayerText(const char *Name, const TLayerState &Layer) {
  if (!Layer.Unknown.empty())
    return Format("%s unknown (%s)", Name, Layer.Unknown.c_str());
  return Format("%s %s%s", Name, Layer.Address.c_str(), Layer.Manual ? " (configured)" : "");
}

} // namespace

std::unique_ptr<IPathSystem> SystemPath() {
  return std::make_unique<TSystemPath>();
}

bool IsHomeAddress(const std::string &Text) {
  in_addr Address4;
  if (inet_pton(AF_INET, Text.c_str(), &Address4) == 1) {
    // In host byte order a shift leaves just the prefix to compare. For 172.16/12 the upper 12
    // bits are 172 * 16 + 1 = 2753, which matches second octets 16 to 31; 32 gives 2754 and is not
    // home.
    const uint32_t Value = ntohl(Address4.s_addr);
    return (Value >> 24) == 10 || (Value >> 20) == ((172u << 4) | 1) ||
           (Value >> 16) == ((192u << 8) | 168) || (Value >> 16) == ((169u << 8) | 254);
  }
  in6_addr Address6;
  if (inet_pton(AF_INET6, Text.c_str(), &Address6) == 1)
    return (Address6.s6_addr[0] & 0xfe) == 0xfc || IsLinkLocal6(Text);
  return false;
}

TPathFinder::TPathFinder(TPathOptions Options, const std::vector<TUptimeTarget> &Targets,
                         std::unique_ptr<IPathSystem> System)
    : FOptions(std::move(Options)), FTargets(Targets), FSystem(std::move(System)) {
  FState.Enabled = FOptions.Enabled;
  if (!FOptions.Enabled)
    return;
  // With the finder disabled FSystem may stay null, as Update returns before it uses it.
  if (!FSystem)
    FSystem = SystemPath();
  // First points into FTargets, the finder's own copy, so that list must not change after this
  // loop.
  for (const TUptimeTarget &Target : FTargets) {
    TFamily &Family = FFamilies[Target.Family == AF_INET ? 0 : 1];
    if (!Family.First)
      Family.First = &Target;
  }
}

void TPathFinder::Update(TTimePoint Now, int64_t SteadyMs) {
  if (!FOptions.Enabled)
    return;
  // Read at every cycle, so that the events do not pile up.
  const bool Changed = FSystem->RoutesChanged();
  // Without a route event the next search waits for the interval to pass: after one at 100000 ms
  // it comes at 160000 ms if FRetrySoon is set, otherwise at 3700000 ms.
  if (FFound && !Changed && SteadyMs - FFoundMs < (FRetrySoon ? RetryMs : RediscoverMs))
    return;
  FFound = true;
  FFoundMs = SteadyMs;
  // Cleared before the loop because FindProvider of either family may set it again; one family
  // without a result brings the early retry for both.
  FRetrySoon = false;
  for (int Index = 0; Index < 2; ++Index)
    if (FFamilies[Index].First)
      Discover(Index, Now);
}

// Old is copied under the lock and the search then runs without it, since a trace waits for
// replies and Snapshot would be held up meanwhile. Old stays current because FState is changed on
// this same thread only.
void TPathFinder::Discover(int Index, TTimePoint Now) {
  TPathSnapshot::TFamily Old;
  {
    std::lock_guard Lock(FLock);
    Old = FState.Family[Index];
  }
  TPathSnapshot::TFamily Found;
  FindGateway(Index, Found);
  // The route is gone (a cable pulled, the router's link down): the router known
  // before is still the one to blame, and its echoes tell.
  if (!Found.HasRoute && !Old.Gateway.Address.empty() && Old.Gateway.Unknown.empty() &&
      Found.Gateway.Address.empty()) {
    // The provider's hop comes along without a trace, so its history of hops is not touched
    // either.
    Found.Gateway = Old.Gateway;
    Found.Provider = Old.Provider;
  } else
    FindProvider(Index, Found, Old);
  Keep(Index, Found, Now);
  JournalPath(Index, Found);
}

// Needs a first target for the family, which Update checks. The route is read even when the
// gateway is configured, because HasRoute is wanted in both cases. Exactly one of Address and
// Unknown is filled for a detected gateway.
void TPathFinder::FindGateway(int Index, TPathSnapshot::TFamily &Found) {
  const TRouteToAddress Route = FSystem->Route(*FFamilies[Index].First);
  Found.HasRoute = Route.Error == 0 && !Route.Local;
  TLayerState &Gateway = Found.Gateway;
  if (!FOptions.Gateway[Index].empty()) {
    Gateway.Address = FOptions.Gateway[Index];
    Gateway.Manual = true;
  } else if (Route.Error == ENETUNREACH || Route.Error == EHOSTUNREACH)
    Gateway.Unknown = "no default route";
  else if (Route.Error != 0)
    Gateway.Unknown = Format("the route cannot be read: %s", std::strerror(Route.Error));
  else if (Route.Local)
    Gateway.Unknown = "the ping targets are addresses of this machine";
  else if (Route.Gateway.empty() && IsTunnelDevice(Route.Device))
    Gateway.Unknown = Format("the default route leads into a VPN (%s)", Route.Device.c_str());
  else if (Route.Gateway.empty())
    Gateway.Unknown = Format("the default route leads to no router (%s)", Route.Device.c_str());
  else if (IsLinkLocal6(Route.Gateway) && !Route.Device.empty())
    Gateway.Address = Route.Gateway + "%" + Route.Device;
  else
    Gateway.Address = Route.Gateway;
}

// Picks the first answering hop that is not a home address. The steps build on each other: a
// configured hop ends the search, an unknown gateway passes its reason on, then comes the trace,
// then the fallback to the hop known before, and last the check whether the hop keeps changing.
void TPathFinder::FindProvider(int Index, TPathSnapshot::TFamily &Found,
                               const TPathSnapshot::TFamily &Old) {
  TLayerState &Provider = Found.Provider;
  if (!FOptions.Provider[Index].empty()) {
    Provider.Address = FOptions.Provider[Index];
    Provider.Manual = true;
    return;
  }
  if (!Found.Gateway.Unknown.empty() && !Found.Gateway.Manual) {
    Provider.Unknown = Found.Gateway.Unknown;
    return;
  }
  const TTraceResult Trace = FSystem->Trace(*FFamilies[Index].First, MaxHops);
  std::vector<std::string> Home;
  if (Trace.Error != 0)
    Provider.Unknown = Format("hop-limited echoes cannot be sent: %s", std::strerror(Trace.Error));
  for (size_t Hop = 0; Trace.Error == 0 && Hop < Trace.Hops.size(); ++Hop) {
    const std::string &Address = Trace.Hops[Hop];
    // Hop counts from 0 and Reached from 1. With home router A, home router B, a silent hop and
    // the target, Reached is 4 and the loop ends at Hop 3 with A and B in Home and no provider,
    // which is reported as double NAT.
    if (static_cast<int>(Hop) + 1 == Trace.Reached)
      break; // the target itself
    if (Address.empty())
      continue;
    if (!IsHomeAddress(Address)) {
      Provider.Address = Address;
      break;
    }
    // A router that answers for two hops in a row is listed once, so it does not look like double
    // NAT.
    if (Home.empty() || Home.back() != Address)
      Home.push_back(Address);
  }
  // Set before the fallback below, so the early retry comes even when the old hop is kept.
  if (Trace.Error == 0 && Provider.Address.empty())
    FRetrySoon = true;
  if (Trace.Error == 0 && Provider.Address.empty())
    Provider.Unknown =
        Home.size() >= 2
            ? Format("double NAT (home routers %s) and no hop beyond them answers within %d hops",
                     Join(Home).c_str(), MaxHops)
            : Format("no hop beyond the home network answers within %d hops", MaxHops);
  // A hop that is silent now (the line may be down) keeps the one found before.
  const bool SameRouter = Old.Gateway.Address == Found.Gateway.Address;
  if (Provider.Address.empty() && SameRouter && !Old.Provider.Address.empty() &&
      !Old.Provider.Manual) {
    // The old state is taken whole, its Unknown included, and the return skips the history: a
    // silent hop counts neither as a change nor as a repeat.
    Provider = Old.Provider;
    return;
  }
  std::deque<std::string> &History = FFamilies[Index].Providers;
  if (Provider.Address.empty())
    return;
  History.push_back(Provider.Address);
  while (History.size() > ChangesToDistrust + 1)
    History.pop_front();
  // Distrust needs a full history of four hops in which each differs from the one before. A, B, C,
  // D and also A, B, A, B count as changing; A, B, B, C does not, so a single repeat makes the hop
  // known again. Address stays set beside Unknown, and Probes leaves such a layer out.
  bool Changing = History.size() == ChangesToDistrust + 1;
  for (size_t I = 1; Changing && I < History.size(); ++I)
    Changing = History[I] != History[I - 1];
  if (Changing)
    Provider.Unknown = "the provider's first hop changes";
}

void TPathFinder::Keep(int Index, TPathSnapshot::TFamily &Found, TTimePoint Now) {
  std::lock_guard Lock(FLock);
  TPathSnapshot::TFamily &Known = FState.Family[Index];
  TLayerState *Layers[2][2] = {{&Known.Gateway, &Found.Gateway},
                               {&Known.Provider, &Found.Provider}};
  for (int Layer = 0; Layer < 2; ++Layer) {
    TLayerState &Before = *Layers[Layer][0];
    TLayerState &After = *Layers[Layer][1];
    // The same address found again is no new discovery: it keeps its time and its last echo. Two
    // empty addresses do not count as the same.
    if (After.Address == Before.Address && After.Manual == Before.Manual &&
        !Before.Address.empty()) {
      After.FoundAt = Before.FoundAt;
      After.LastEcho = After.Unknown.empty() ? Before.LastEcho : TLayerEcho::NotProbed;
      continue;
    }
    After.FoundAt = Now;
    // A new address starts without an answer, so its silence reads as NeverAnswered until it has
    // answered once.
    FFamilies[Index].Answered[Layer] = false;
  }
  Known = Found;
}

void TPathFinder::JournalPath(int Index, const TPathSnapshot::TFamily &Found) {
  std::string Text =
      Format("Path (%s): %s, %s", FamilyName(Index), LayerText("router", Found.Gateway).c_str(),
             LayerText("provider's first hop", Found.Provider).c_str());
  if (Found.Gateway.Unknown.empty() && !Found.HasRoute)
    Text += " (no route now: the last router is kept)";
  // The whole line is compared, so the hourly searches write nothing while the path stays the
  // same.
  if (Text == FFamilies[Index].Journaled)
    return;
  FFamilies[Index].Journaled = Text;
  if (Logger)
    Logger->LogInfo(Text);
}

// Leaves out a layer that has no address or has a reason in Unknown. Record relies on the order of
// this list.
std::vector<TLayerProbe> TPathFinder::Probes() const {
  std::vector<TLayerProbe> Probes;
  if (!FOptions.Enabled)
    return Probes;
  std::lock_guard Lock(FLock);
  for (int Index = 0; Index < 2; ++Index) {
    const TPathSnapshot::TFamily &Family = FState.Family[Index];
    const std::pair<TPathLayer, const TLayerState *> Layers[] = {
        {TPathLayer::Gateway, &Family.Gateway}, {TPathLayer::Provider, &Family.Provider}};
    for (const auto &[Layer, State] : Layers) {
      if (State->Address.empty() || !State->Unknown.empty())
        continue;
      try {
        Probes.push_back({Index, Layer, ProbeAddress(State->Address)});
      } catch (const std::invalid_argument &) {
        // Not an address: nothing to probe (the configuration checks manual ones).
      }
    }
  }
  return Probes;
}

void TPathFinder::Record(const std::vector<TLayerProbe> &Probes,
                         const std::vector<TEchoResult> &Echoes, TPathCycle &Cycle) {
  std::lock_guard Lock(FLock);
  for (size_t I = 0; I < Probes.size() && I < Echoes.size(); ++I) {
    const TLayerProbe &Probe = Probes[I];
    const TEchoResult &Echo = Echoes[I];
    const int Layer = Probe.Layer == TPathLayer::Gateway ? 0 : 1;
    // The flag sticks once an echo has answered: lost, answered, lost gives NeverAnswered,
    // Answered, Silent. An echo that was not tried leaves it alone and gives NotProbed.
    bool &Answered = FFamilies[Probe.Index].Answered[Layer];
    Answered = Answered || Echo.Answered;
    const TLayerEcho Result = !Echo.Tried     ? TLayerEcho::NotProbed
                              : Echo.Answered ? TLayerEcho::Answered
                              : Answered      ? TLayerEcho::Silent
                                              : TLayerEcho::NeverAnswered;
    TPathSnapshot::TFamily &Family = FState.Family[Probe.Index];
    (Layer == 0 ? Family.Gateway : Family.Provider).LastEcho = Result;
    (Layer == 0 ? Cycle.Gateway : Cycle.Provider)[Probe.Index] = Result;
  }
}

TPathSnapshot TPathFinder::Snapshot() const {
  std::lock_guard Lock(FLock);
  return FState;
}
