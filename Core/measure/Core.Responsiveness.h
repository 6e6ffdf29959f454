#pragma once

#include <optional>
#include <string>
#include <vector>

// Latency while the line is busy: what a video call feels when someone else uploads
// or downloads. All times are milliseconds of round trip.

// Median and 90th percentile of the round trips sampled during one loaded transfer.
struct TLatencySpread {
  int Samples = 0;
  double P50 = 0;
  double P90 = 0;
};

// What one direction of a speed test saw while its counted transfer ran: echoes to a
// ping target (the latency other traffic sees) and the kernel's smoothed round trip
// of the loaded TCP connection (the latency of the load itself).
struct TLoadedLatency {
  TLatencySpread Icmp;
  TLatencySpread Tcp;
};

// The figures of one speed test. Idle is empty when no target answered before it.
struct TResponsiveness {
  std::optional<double> Idle;
  TLoadedLatency Download;
  TLoadedLatency Upload;
  int Rpm = 0; // 0: nothing to compute it from
  int LoadedSamples() const;
  // The 90th percentile of the worse direction: echoes where there are any, else the
  // connection's own round trip. Empty when nothing was sampled.
  std::optional<double> WorstLoadedP90() const;
};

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

// The grade of the latency a full line adds (loaded minus idle): A+ below 5 ms, A
// below 30, B below 60, C below 200, D below 400, F otherwise.
std::string LatencyGrade(double AddedMs);
// The grade of a measurement; empty when it has no idle or no loaded latency.
std::string LatencyGrade(const TResponsiveness &Value);
