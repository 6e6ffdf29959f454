/*
 * Maps layers, verdicts and outage states to their fixed texts. The verdict functions share one
 * table that serves both directions, so a key from FaultVerdictKey reads back through
 * FaultVerdictFromKey.
 */
#include "Core.Path.h"

const char *PathLayerKey(TPathLayer Layer) {
  return Layer == TPathLayer::Gateway ? "gateway" : "provider";
}

namespace {

struct TVerdictName {
  TFaultVerdict Verdict;
  const char *Key;
  const char *Text;
};

constexpr TVerdictName VerdictNames[] = {
    {TFaultVerdict::Home, "home", "home network"},
    {TFaultVerdict::Provider, "provider", "provider"},
    {TFaultVerdict::Beyond, "beyond", "beyond the provider"},
    {TFaultVerdict::NameResolution, "dns", "name resolution only"},
    {TFaultVerdict::Unknown, "unknown", "unknown"},
};

const TVerdictName &NameOf(TFaultVerdict Verdict) {
  for (const TVerdictName &Name : VerdictNames)
    if (Name.Verdict == Verdict)
      return Name;
  // Index 4 is the row for Unknown and must remain so if rows are added.
  return VerdictNames[4];
}

} // namespace

const char *FaultVerdictKey(TFaultVerdict Verdict) {
  return NameOf(Verdict).Key;
}

const char *FaultVerdictText(TFaultVerdict Verdict) {
  return NameOf(Verdict).Text;
}

// The match is exact and case-sensitive: "dns" gives NameResolution, "DNS" gives nothing.
std::optional<TFaultVerdict> FaultVerdictFromKey(const std::string &Key) {
  for (const TVerdictName &Name : VerdictNames)
    if (Key == Name.Key)
      return Name.Verdict;
  return std::nullopt;
}

const char *RunningOutageStateKey(TRunningOutage::TState State) {
  switch (State) {
  case TRunningOutage::TState::Up:
    return "up";
  case TRunningOutage::TState::Down:
    return "down";
  case TRunningOutage::TState::Dns:
    return "dns";
  case TRunningOutage::TState::None:
    // Shares the final return with values that have no case.
    break;
  }
  return "none";
}
