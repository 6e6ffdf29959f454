#pragma once

// The path between this machine and the ping targets, in layers: the home router
// (the default gateway), the provider's first hop (the first address beyond the home
// network) and the targets beyond. The uptime monitor probes each layer with the
// targets and reports every cycle as a TPathCycle; the fault locator turns the
// cycles into a verdict on where each down period and each lossy hour was.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The layers that are probed besides the targets, as stored ("gateway", "provider").
enum class TPathLayer : uint8_t { Gateway, Provider };
const char *PathLayerKey(TPathLayer Layer);

// One layer's echo in one cycle.
enum class TLayerEcho : uint8_t {
  NotProbed, // the layer is not known, probing is off, or the echo could not be sent
  Answered,
  Silent,
  NeverAnswered, // silent, and not one echo answered since the layer was found
};

// Where a fault was, as stored and sent ("home", "provider", "beyond", "dns", "unknown").
enum class TFaultVerdict : uint8_t { Home, Provider, Beyond, NameResolution, Unknown };
const char *FaultVerdictKey(TFaultVerdict Verdict);
// The key's verdict; empty for any other text.
std::optional<TFaultVerdict> FaultVerdictFromKey(const std::string &Key);
// For people: "home network", "provider", "beyond the provider", "name resolution only",
// "unknown".
const char *FaultVerdictText(TFaultVerdict Verdict);

// What one ping cycle saw on the whole path. Index 0 of the per-family arrays is
// IPv4, index 1 IPv6.
struct TPathCycle {
  using TTimePoint = std::chrono::system_clock::time_point;
  TTimePoint Began, Ended;
  // Echoes to the targets that went out and that were lost in this cycle.
  int TargetsSent = 0;
  int TargetsLost = 0;
  // Whether any target answered: false makes the cycle part of a down period.
  bool TargetsAnswered = false;
  TLayerEcho Gateway[2] = {TLayerEcho::NotProbed, TLayerEcho::NotProbed};
  TLayerEcho Provider[2] = {TLayerEcho::NotProbed, TLayerEcho::NotProbed};
  // Resolvers asked in this cycle and how many of them answered (any answer,
  // NXDOMAIN included, is an answer); 0 asked: the probe is off or no resolver is known.
  int DnsAsked = 0;
  int DnsAnswered = 0;
  // The start of the down period this cycle belongs to or ended, as the monitor
  // stores it in DOWNTIME (wall clock); empty while the line is up.
  std::optional<TTimePoint> DownStarted;
  // The cycle that ended a down period: its length in seconds as stored in DOWNTIME;
  // -1 on every other cycle.
  int EndedDownSeconds = -1;
};

// What is known now about one layer of one family's path.
struct TLayerState {
  using TTimePoint = std::chrono::system_clock::time_point;
  std::string Address; // empty: none known
  bool Manual = false; // named in the configuration rather than found
  TLayerEcho LastEcho = TLayerEcho::NotProbed;
  // Why this layer cannot be judged ("the default route leads into a VPN (wg0)");
  // empty when it can.
  std::string Unknown;
  TTimePoint FoundAt{}; // when the address was found or last changed
};

// The layers of both families: index 0 IPv4, 1 IPv6.
struct TPathSnapshot {
  bool Enabled = false; // probing of the layers is switched on
  struct TFamily {
    bool HasRoute = false; // the kernel has a default route of the family
    TLayerState Gateway, Provider;
  } Family[2];
};

// The state of the line as the fault locator judges it now, for the commands.
struct TRunningOutage {
  using TTimePoint = std::chrono::system_clock::time_point;
  enum class TState : uint8_t {
    None, // nothing judged yet: no cycle, or nobody judges
    Up,
    Down, // a down period runs
    Dns,  // the targets answer, every resolver fails
  };
  TState State = TState::None;
  // Down: the verdict that held longest so far; Dns: NameResolution.
  std::optional<TFaultVerdict> Verdict;
  // Why, for people: "router answers, provider's first hop silent", or the reason of
  // an unknown ("the router does not answer pings").
  std::string Why;
  TTimePoint Since{}; // when the state began; zero with None
};
// "none", "up", "down", "dns".
const char *RunningOutageStateKey(TRunningOutage::TState State);
