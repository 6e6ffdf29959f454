#pragma once

// Table DNS_PROBE: per day, hour and resolver the queries that were answered and those
// that failed, and the round trips of the answered ones as a histogram (the encoding of
// LATENCY's).

#include "Core.DnsProbe.h"
#include "Core.HourlyHistograms.h"
#include "Core.LatencyHistogram.h"
#include "General.DateTime.h"
#include "General.SQLiteDB.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// Keeps the answers of the running hours in memory and merges them into their rows when
// Write is called, as TLatencyRecorder does for the echoes.
class TDnsRecorder {
public:
  // One cycle's answers at local time Time.
  void Record(TDateTime Time, const std::vector<TDnsAnswer> &Answers);
  // Merges every held hour into its row. The caller holds the lock of Db inside a
  // transaction; a batch whose transaction was rolled back writes the same again.
  void Write(TSQLiteDB &Db) const;
  bool Pending() const { return FHeld.Pending(); }
  // Takes the hours Later holds; Later is left empty.
  void Absorb(TDnsRecorder &Later);

private:
  // (day, hour, resolver); the misses are the failed queries
  THourlyHistograms<std::tuple<int, int, std::string>> FHeld;
};

// One resolver's queries over a whole period or one day.
struct TDnsFigures {
  TDateTime Day = 0; // the day, in the figures of one day
  std::string Resolver;
  uint64_t Answered = 0;
  uint64_t Failed = 0;
  uint32_t P50 = 0, P95 = 0; // ms; 0 when nothing was answered
};

// The resolvers of a period by address, and each day's figures by day and address.
struct TDnsPeriod {
  std::vector<TDnsFigures> Resolvers;
  std::vector<TDnsFigures> Days;
};

// DateLo to DateHi are days, both included. The caller holds the lock of Db.
TDnsPeriod ReadDnsPeriod(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi);
