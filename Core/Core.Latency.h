#pragma once

#include "General.DateTime.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The round trips of one target and clock hour as counts per bucket: 1 ms wide up to
// 50 ms, then about 5 % wide, the last bucket open. A percentile read from it is
// within 1 ms or 5 % of the true value; the largest round trip is kept exactly.
class TLatencyHistogram {
public:
  static constexpr uint32_t ExactBelowMs = 50;
  static const int BucketCount;

  // The bucket of a round trip, and the round trips it holds (Low to High, both included).
  static int BucketOf(uint32_t Ms);
  static uint32_t BucketLow(int Bucket);
  static uint32_t BucketHigh(int Bucket);

  void Add(uint32_t Ms);
  void Merge(const TLatencyHistogram &Other);
  bool Empty() const { return FCount == 0; }
  uint64_t Count() const { return FCount; }
  uint32_t Max() const { return FMax; }
  // Nearest rank: the value below or at which P percent (0 < P <= 100) of the round
  // trips lie, as the middle of its bucket (never above Max; Max itself for the
  // highest rank). 0 when empty.
  uint32_t Percentile(double P) const;

  // Compact form for the database: a format byte, the largest value, then pairs of
  // (distance to the previous used bucket, count) as unsigned LEB128 numbers.
  std::string Encode() const;
  // Throws std::invalid_argument for a blob that is not an encoded histogram.
  static TLatencyHistogram Decode(const std::string &Blob);
  // Adds an encoded histogram (as Merge of its Decode, without the copy); a bad blob
  // throws as Decode does and changes nothing.
  void MergeBlob(const std::string &Blob) { MergeBlob(Blob, *this, nullptr); }
  // The same into Into and, when not null, AlsoInto, decoding the blob once: a period's
  // rows go into their hour and into their target.
  static void MergeBlob(const std::string &Blob, TLatencyHistogram &Into,
                        TLatencyHistogram *AlsoInto);

  bool operator==(const TLatencyHistogram &Other) const = default;

private:
  std::vector<uint64_t> FCounts = std::vector<uint64_t>(BucketCount);
  uint64_t FCount = 0;
  uint32_t FMax = 0;
};

// What one echo of a cycle gave.
struct TEchoResult {
  bool Tried = false; // false: the stop came before it; it counts for nothing
  bool Sent = false;  // it went out (one that could not be sent counts as lost)
  bool Answered = false;
  uint32_t RoundTrip = 0; // ms, when answered
};

// Which round trips a series merges.
enum class TLatencyScope { lsAll, lsIPv4, lsIPv6, lsTarget };

// The percentiles of one clock hour.
struct TLatencyHour {
  TDateTime Day = 0;
  int Hour = 0;
  uint64_t Answered = 0;
  uint64_t Lost = 0;
  uint32_t P10 = 0, P25 = 0, P50 = 0, P75 = 0, P90 = 0, P95 = 0, P99 = 0, Max = 0;
};

// Keeps each target's round trips of the running hour in memory and merges them into
// table LATENCY (one row per day, hour and target) when Write is called. What a write
// that was rolled back carried stays for the next one, so nothing is counted twice or lost.
class TLatencyRecorder {
public:
  // Targets in the order of the cycle's echoes; Families are AF_INET or AF_INET6.
  TLatencyRecorder(std::vector<std::string> Targets, std::vector<int> Families);

  // The echoes of one cycle, in target order, at local time Time.
  void Record(TDateTime Time, const std::vector<TEchoResult> &Echoes);
  // Merges every held hour into its row. The caller holds the Database lock inside a
  // transaction and calls Written once it is committed; until then the hours stay held.
  void Write();
  void Written();
  bool Pending() const { return !FHeld.empty(); }

private:
  struct THeld {
    TLatencyHistogram Histogram;
    uint64_t Lost = 0;
  };
  // (day, hour, target index)
  using TKey = std::tuple<int, int, size_t>;

  std::vector<std::string> FTargets;
  std::vector<int> FFamilies;
  std::map<TKey, THeld> FHeld;
};

// One target's round trips over a whole period.
struct TLatencyTarget {
  std::string Target;
  int Family = 4;      // 4 or 6
  TLatencyHour Values; // Day and Hour unused
};

// A period read for a scope: its hours in order of time, and each target seen in the
// period with its percentiles over the whole period, IPv4 first.
struct TLatencyPeriod {
  std::vector<TLatencyHour> Series;
  std::vector<TLatencyTarget> Targets;
};

// DateLo to DateHi are days, both included; Target names the target for lsTarget. The
// caller holds the Database lock.
TLatencyPeriod ReadLatencyPeriod(TDateTime DateLo, TDateTime DateHi, TLatencyScope Scope,
                                 const std::string &Target);
// The Series of ReadLatencyPeriod.
std::vector<TLatencyHour> ReadLatencySeries(TDateTime DateLo, TDateTime DateHi, TLatencyScope Scope,
                                            const std::string &Target);
