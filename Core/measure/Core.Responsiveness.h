#pragma once

#include "Core.Measurements.h"

#include <vector>

// The statistics of the latency a speed test samples; its figures (TResponsiveness)
// and their grade are plain values of Core.Measurements.h.

// Nearest-rank percentile (0 < Fraction <= 1) of Values; 0 for none.
double Percentile(std::vector<double> Values, double Fraction);
TLatencySpread Spread(const std::vector<double> &Values);

// Mean of the values after dropping the highest 5 % (at least none), as the
// responsiveness measurement averages its probes.
double TrimmedMean(std::vector<double> Values);

// Round trips per minute: 60 000 divided by the loaded round trip in milliseconds,
// that round trip being the mean of the trimmed mean of the echoes (probes on a
// separate flow) and the trimmed mean of the loaded connection's own round trips,
// both directions together; where one kind has no sample the other alone. 0 when
// neither has any.
int ResponsivenessRpm(const std::vector<double> &EchoRoundTrips,
                      const std::vector<double> &ConnectionRoundTrips);
