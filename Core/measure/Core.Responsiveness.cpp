/*
 * Reduces latency samples to percentiles, a trimmed mean and round trips per minute. Percentile
 * and TrimmedMean reorder their values and therefore take them as copies; Spread and
 * ResponsivenessRpm build on them.
 */
#include "Core.Responsiveness.h"

#include <algorithm>
#include <cmath>
#include <numeric>

double Percentile(std::vector<double> Values, double Fraction) {
  if (Values.empty())
    return 0;
  // The rank counts from 1: of 5 values 0.5 gives rank 3, the median, and 0.9 gives rank 5. The
  // clamp keeps the index inside the values.
  auto Rank = static_cast<size_t>(std::ceil(Fraction * static_cast<double>(Values.size())));
  size_t Index = std::clamp<size_t>(Rank, 1, Values.size()) - 1;
  std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(Index),
                   Values.end());
  return Values[Index];
}

TLatencySpread Spread(const std::vector<double> &Values) {
  return {static_cast<int>(Values.size()), Percentile(Values, 0.5), Percentile(Values, 0.9)};
}

double TrimmedMean(std::vector<double> Values) {
  if (Values.empty())
    return 0;
  // Ascending order puts the values to drop at the end: of 10 values floor(9.5) = 9 are kept.
  std::sort(Values.begin(), Values.end());
  // Keep the lowest 95 %, at least one value.
  auto Kept = std::max<size_t>(1, static_cast<size_t>(std::floor(Values.size() * 0.95)));
  return std::accumulate(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(Kept), 0.0) /
         static_cast<double>(Kept);
}

// Both kinds weigh the same, however many samples each has: trimmed means of 40 ms and 60 ms give
// 50 ms and so 1200 per minute.
int ResponsivenessRpm(const std::vector<double> &EchoRoundTrips,
                      const std::vector<double> &ConnectionRoundTrips) {
  double RoundTrip;
  if (EchoRoundTrips.empty() && ConnectionRoundTrips.empty())
    return 0;
  if (ConnectionRoundTrips.empty())
    RoundTrip = TrimmedMean(EchoRoundTrips);
  else if (EchoRoundTrips.empty())
    RoundTrip = TrimmedMean(ConnectionRoundTrips);
  else
    RoundTrip = (TrimmedMean(EchoRoundTrips) + TrimmedMean(ConnectionRoundTrips)) / 2;
  // A round trip shorter than the clock can tell counts as the smallest one it can.
  return static_cast<int>(std::lround(60000.0 / std::max(RoundTrip, 0.001)));
}
