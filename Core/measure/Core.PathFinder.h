#pragma once

#include "Core.Latency.h"
#include "Core.Measurements.h"
#include "Core.Path.h"
#include "IPUtil.Route.h"
#include "IPUtil.Trace.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the path finder is to do: [path] of the configuration.
struct TPathOptions {
  bool Enabled = false;
  // Addresses named by hand, index 0 IPv4, 1 IPv6: a non-empty one replaces the
  // detection of its layer.
  std::string Gateway[2], Provider[2];
};

// The finder's view of the system (tests replace it): the kernel's route to a
// target, its route events and the hop-limited echoes towards a target.
class IPathSystem {
public:
  virtual ~IPathSystem() = default;
  virtual TRouteToAddress Route(const TUptimeTarget &Target) = 0;
  // Whether a route changed since the last call; never waits.
  virtual bool RoutesChanged() = 0;
  virtual TTraceResult Trace(const TUptimeTarget &Target, int MaxHops) = 0;
};

// Netlink and the ICMP datagram socket.
std::unique_ptr<IPathSystem> SystemPath();

// One echo of a cycle to one layer of one family.
struct TLayerProbe {
  int Index = 0; // 0 IPv4, 1 IPv6
  TPathLayer Layer = TPathLayer::Gateway;
  TUptimeTarget Address;
};

// Whether Text (numeric) is an address of a home network: private IPv4 (10/8,
// 172.16/12, 192.168/16), link-local (169.254/16, fe80::/10) or unique local (fc00::/7).
// 100.64.0.0/10 is the provider's (carrier-grade NAT) and not home.
bool IsHomeAddress(const std::string &Text);

// Finds and keeps, per family, the home router (the gateway of the kernel's route to
// the family's first target) and the provider's first hop (the first hop beyond the
// home network on the way to that target, by hop-limited echoes up to MaxHops). It
// finds them at the first Update, after every route event and every hour; what it
// cannot know is stated in the layer's Unknown; a search that finds no hop beyond the
// home network is tried again after RetryMs. Lines go to the journal when the path
// is found and whenever it changes. Update, Probes and Record run on the uptime
// monitor's thread; Snapshot may be called from any thread.
class TPathFinder {
public:
  using TTimePoint = std::chrono::system_clock::time_point;
  static constexpr int MaxHops = 8;
  static constexpr int64_t RediscoverMs = 3600 * 1000;
  // After a search that found no hop beyond the home network (the line may be down), the
  // next search comes this much sooner.
  static constexpr int64_t RetryMs = 60 * 1000;
  static constexpr uint32_t TraceTimeoutMs = 1000;
  // Discoveries that each gave another provider's hop before it counts as changing.
  static constexpr size_t ChangesToDistrust = 3;

  // Targets: the monitor's, of both families. A null System is the real one.
  TPathFinder(TPathOptions Options, const std::vector<TUptimeTarget> &Targets,
              std::unique_ptr<IPathSystem> System = nullptr);

  bool Enabled() const { return FOptions.Enabled; }
  // At the start of a cycle: finds the path when it is due.
  void Update(TTimePoint Now, int64_t SteadyMs);
  // The layers to probe in this cycle: the known ones, IPv4 first, gateway first.
  std::vector<TLayerProbe> Probes() const;
  // The echoes of Probes (in the same order) into the layers' states and Cycle.
  void Record(const std::vector<TLayerProbe> &Probes, const std::vector<TEchoResult> &Echoes,
              TPathCycle &Cycle);
  TPathSnapshot Snapshot() const;

private:
  struct TFamily {
    const TUptimeTarget *First = nullptr; // the family's first target; null: none
    bool Answered[2] = {false, false};    // gateway, provider: an echo answered since found
    std::deque<std::string> Providers;    // the provider's hop of the last discoveries
    std::string Journaled;                // the last line written
  };
  void Discover(int Index, TTimePoint Now);
  void FindGateway(int Index, TPathSnapshot::TFamily &Found);
  void FindProvider(int Index, TPathSnapshot::TFamily &Found, const TPathSnapshot::TFamily &Old);
  void Keep(int Index, TPathSnapshot::TFamily &Found, TTimePoint Now);
  void JournalPath(int Index, const TPathSnapshot::TFamily &Found);

  TPathOptions FOptions;
  std::vector<TUptimeTarget> FTargets;
  std::unique_ptr<IPathSystem> FSystem;
  TFamily FFamilies[2];
  bool FFound = false;
  bool FRetrySoon = false; // a search found nothing beyond the home network
  int64_t FFoundMs = 0;
  mutable std::mutex FLock; // guards FState
  TPathSnapshot FState;
};
