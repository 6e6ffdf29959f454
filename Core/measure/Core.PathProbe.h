#pragma once

#include "Core.DnsProbe.h"
#include "Core.Families.h"
#include "Core.LayerLatency.h"
#include "Core.Metrics.h"
#include "Core.Path.h"
#include "Core.PathFinder.h"
#include "Core.UptimePinger.h"

#include <cstdint>
#include <vector>

// The uptime monitor's cycle as far as the path is concerned: the echoes to the path's
// layers, the cycle's report to the fault locator and the layers' states for a scrape.

// One echo to each layer Finder knows (all sent through Pinger's PingLayers, each waiting
// at most TimeoutMs), recorded by Finder into Path and, per hour, into Hours at the
// moment Clock tells once the echoes are back. Nothing is sent when no layer is known.
void ProbePathLayers(TPathFinder &Finder, IUptimePinger &Pinger, IUptimeClock &Clock,
                     uint32_t TimeoutMs, TLayerLatencyRecorder &Hours, TPathCycle &Path);

// Path completed with the cycle's times, the targets' echoes (sent, lost), whether a
// target answered and the DNS probe's answers. The down period's start and length stay
// the caller's.
void FillPathCycle(TPathCycle &Path, const TCycleTimes &Cycle,
                   const std::vector<TEchoResult> &Echoes, bool Answered,
                   const std::vector<TDnsAnswer> &Dns);

// A layer's state for the metrics: 1 answers, 0 silent, -1 unknown or not probed.
int LayerStateValue(const TLayerState &Layer);

// Each layer of Path that is known or stated unknown, appended to Layers; none while
// probing is off.
void AppendLayerStates(const TPathSnapshot &Path, std::vector<TMetricsStates::TLayer> &Layers);
