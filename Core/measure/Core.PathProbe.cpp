/*
 * Connects the path finder to the monitor's cycle and to the metrics. ProbePathLayers takes the
 * known layers from the finder, pings them in one call and hands the results to the finder and to
 * the hourly recorder, pairing probe and echo by position throughout. FillPathCycle adds the
 * figures of the targets and of DNS to the same report. AppendLayerStates turns a snapshot into
 * the numbers of a scrape.
 */
#include "Core.PathProbe.h"

#include <algorithm>
#include <utility>

void ProbePathLayers(TPathFinder &Finder, IUptimePinger &Pinger, IUptimeClock &Clock,
                     uint32_t TimeoutMs, TLayerLatencyRecorder &Hours, TPathCycle &Path) {
  const std::vector<TLayerProbe> Probes = Finder.Probes();
  if (Probes.empty())
    return;
  std::vector<TUptimeTarget> Layers;
  for (const TLayerProbe &Probe : Probes)
    Layers.push_back(Probe.Address);
  std::vector<TEchoResult> Echoes = Pinger.PingLayers(Layers, TimeoutMs);
  // One echo per probe has to exist, since the loop below indexes Echoes by probe.
  Echoes.resize(Probes.size());
  Finder.Record(Probes, Echoes, Path);
  const TDateTime Time = LocalDateTimeFromTimePoint(Clock.Now());
  for (size_t I = 0; I < Probes.size(); ++I)
    Hours.Record(Time, Probes[I].Layer, Probes[I].Index == 0 ? 4 : 6, Probes[I].Address.Text,
                 Echoes[I]);
}

void FillPathCycle(TPathCycle &Path, const TCycleTimes &Cycle,
                   const std::vector<TEchoResult> &Echoes, bool Answered,
                   const std::vector<TDnsAnswer> &Dns) {
  Path.Began = Cycle.Began;
  Path.Ended = Cycle.Ended;
  // An echo that was not sent counts neither as sent nor as lost.
  for (const TEchoResult &Echo : Echoes)
    if (Echo.Sent) {
      ++Path.TargetsSent;
      if (!Echo.Answered)
        ++Path.TargetsLost;
    }
  Path.TargetsAnswered = Answered;
  Path.DnsAsked = static_cast<int>(Dns.size());
  Path.DnsAnswered = static_cast<int>(
      std::count_if(Dns.begin(), Dns.end(), [](const TDnsAnswer &A) { return A.Answered; }));
}

int LayerStateValue(const TLayerState &Layer) {
  // A stated reason outweighs whatever the last echo said.
  if (!Layer.Unknown.empty())
    return -1;
  switch (Layer.LastEcho) {
  case TLayerEcho::Answered:
    return 1;
  case TLayerEcho::Silent:
  case TLayerEcho::NeverAnswered:
    return 0;
  case TLayerEcho::NotProbed:
    break;
  }
  return -1;
}

void AppendLayerStates(const TPathSnapshot &Path, std::vector<TMetricsStates::TLayer> &Layers) {
  // A family without a target is never searched, so both its texts stay empty and it adds no
  // layer.
  for (int Index = 0; Path.Enabled && Index < 2; ++Index) {
    const TPathSnapshot::TFamily &Family = Path.Family[Index];
    for (const auto &[Layer, State] : {std::pair{TPathLayer::Gateway, &Family.Gateway},
                                       std::pair{TPathLayer::Provider, &Family.Provider}})
      if (!State->Address.empty() || !State->Unknown.empty())
        Layers.push_back({Index == 0 ? 4 : 6, Layer, LayerStateValue(*State)});
  }
}
