#pragma once

#include "Core.HourlyHistograms.h"
#include "Core.LatencyHistogram.h"
#include "General.DateTime.h"
#include "General.SQLiteDB.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  // Merges every held hour into its row. The caller holds the lock of Db inside a
  // transaction and calls Written once it is committed; until then the hours stay held.
  void Write(TSQLiteDB &Db);
  void Written();
  bool Pending() const { return FHeld.Pending(); }
  // Takes the hours Later holds (a recorder of the same targets) into this one's;
  // Later is left empty.
  void Absorb(TLatencyRecorder &Later);

private:
  std::vector<std::string> FTargets;
  std::vector<int> FFamilies;
  // (day, hour, target index)
  THourlyHistograms<std::tuple<int, int, size_t>> FHeld;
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
// caller holds the lock of Db.
TLatencyPeriod ReadLatencyPeriod(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi,
                                 TLatencyScope Scope, const std::string &Target);
// The Series of ReadLatencyPeriod.
std::vector<TLatencyHour> ReadLatencySeries(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi,
                                            TLatencyScope Scope, const std::string &Target);
// Every target's round trips merged by day, in order of days (Hour 0). The caller holds
// the lock of Db.
std::vector<TLatencyHour> ReadLatencyDays(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi);
