#pragma once

// Round trips and misses of the running hours, per key (a target, a layer, a resolver),
// held in memory until the writer merges them into their stored rows. The tables that
// keep them (LATENCY, LAYER_LATENCY, DNS_PROBE) share the row shape: a count of misses
// and a histogram of the answered round trips.

#include "Core.LatencyHistogram.h"
#include "General.SQLiteDB.h"

#include <cstdint>
#include <map>

template <typename TKey> class THourlyHistograms {
public:
  struct THeld {
    TLatencyHistogram Histogram;
    uint64_t Missed = 0; // echoes lost, queries failed
  };

  void Add(const TKey &Key, bool Answered, uint32_t RoundTrip) {
    THeld &Held = FHeld[Key];
    if (Answered)
      Held.Histogram.Add(RoundTrip);
    else
      ++Held.Missed;
  }
  // Takes the hours Later holds; Later is left empty.
  void Absorb(THourlyHistograms &Later) {
    for (auto &[Key, Held] : Later.FHeld) {
      THeld &Into = FHeld[Key];
      Into.Histogram.Merge(Held.Histogram);
      Into.Missed += Held.Missed;
    }
    Later.FHeld.clear();
  }
  bool Pending() const { return !FHeld.empty(); }
  void Clear() { FHeld.clear(); }
  const std::map<TKey, THeld> &Held() const { return FHeld; }

private:
  std::map<TKey, THeld> FHeld;
};

// Held plus the row already stored under its key: ReadSQL selects the misses and the
// histogram, in that order, of the key that Bind sets on Db.
template <typename TBind, typename THeld>
THeld WithStoredRow(TSQLiteDB &Db, const char *ReadSQL, const TBind &Bind, THeld Held) {
  TSQLiteQuery Query(Db, ReadSQL);
  Bind();
  if (Db.Next()) {
    Held.Missed += static_cast<uint64_t>(Db.GetFieldAsInt64(0));
    Held.Histogram.Merge(TLatencyHistogram::Decode(Db.GetFieldAsBlob(1)));
  }
  Query.Free();
  return Held;
}
