#pragma once

// The plain values the measuring workers produce and the units around them share: the
// ping targets, the connection state, speed-test results and their latency, and the
// sink through which a worker reports each measurement to whoever listens (the agent
// connects it to the alerts).

#include "Core.Path.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Connection state of the uptime monitor; csNone until its first cycle completed.
enum TConnState : uint8_t { csNone, csUp, csDown };

// The marker for "no reply" in ping times throughout measurement and alerts.
inline constexpr int32_t NoPingReply = 2147483647;

// One address the monitor pings, parsed from the configuration.
struct TUptimeTarget {
  std::string Text;
  int Family = AF_INET; // AF_INET or AF_INET6
  in_addr Address4{};
  in6_addr Address6{};
  // The interface of an IPv6 link-local address (a router's fe80:: address); 0: none.
  uint32_t ScopeId = 0;

  // Throws std::invalid_argument when Text is neither an IPv4 nor an IPv6 address.
  static TUptimeTarget Parse(const std::string &Text);
  // Address4 or Address6, as the family needs it.
  const void *Address() const;
};

// Result of one direction of a speed test, in bytes per second.
struct TSpeedItem {
  int64_t Max = 0; // the busiest counted second
  int64_t Avg = 0; // mean of the counted seconds, fraction dropped
  bool operator==(const TSpeedItem &Other) const = default;
};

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

// The grade of the latency a full line adds (loaded minus idle): A+ below 5 ms, A
// below 30, B below 60, C below 200, D below 400, F otherwise.
std::string LatencyGrade(double AddedMs);
// The grade of a measurement; empty when it has no idle or no loaded latency.
std::string LatencyGrade(const TResponsiveness &Value);

// Where the measuring workers report each measurement, on their own threads, in the
// order they make them. An empty callback drops what it would be told.
struct TMeasurementSink {
  using TTimePoint = std::chrono::system_clock::time_point;
  // A ping cycle in which a target answered, with the best round trip in ms.
  std::function<void(int32_t BestMs)> PingAnswered;
  // A ping cycle without any answer.
  std::function<void()> PingLost;
  // After each cycle of a down period (Ended false) and after the cycle that ended it
  // (Ended true): when it began by the wall clock and how long it has lasted.
  std::function<void(TTimePoint Started, std::chrono::milliseconds Length, bool Ended)> Downtime;
  // A successful speed test with the latency it measured in ms: idle before the load
  // and the worse direction's 90th percentile under it (empty what was not measured).
  std::function<void(const TSpeedItem &Upload, const TSpeedItem &Download,
                     std::optional<double> IdleMs, std::optional<double> LoadedP90Ms)>
      SpeedTestSucceeded;
  // A speed test that failed or was cut short.
  std::function<void()> SpeedTestFailed;
  // After each measured cycle, before its down-period callbacks: what the whole path
  // saw, for the fault locator.
  std::function<void(const TPathCycle &Cycle)> PathCycle;
};
