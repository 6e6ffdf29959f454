#pragma once

#include "Core.HourlyHistograms.h"
#include "Core.Latency.h"
#include "Core.LatencyHistogram.h"
#include "Core.Path.h"
#include "General.DateTime.h"
#include "General.SQLiteDB.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// Keeps the round trips of the layer echoes (the home router, the provider's first
// hop) of the running hour and merges them into table LAYER_LATENCY, one row per day,
// hour, layer, family and address, as TLatencyRecorder does for the targets.
class TLayerLatencyRecorder {
public:
  // One layer echo at local time Time; Family 4 or 6. An echo not tried counts for nothing.
  void Record(TDateTime Time, TPathLayer Layer, int Family, const std::string &Address,
              const TEchoResult &Echo);
  // The caller holds the lock of Db inside a transaction.
  void Write(TSQLiteDB &Db);
  bool Pending() const { return FHeld.Pending(); }
  void Absorb(TLayerLatencyRecorder &Later);

private:
  // (day, hour, layer key, family, address)
  THourlyHistograms<std::tuple<int, int, std::string, int, std::string>> FHeld;
};

// One layer's figures over a period, or over one day of it.
struct TLayerFigures {
  TDateTime Day = 0; // the day's; 0 for the whole period
  int Family = 4;
  std::string Layer;   // "gateway" or "provider"
  std::string Address; // the whole period's: the address with the most answers
  uint64_t Answered = 0, Lost = 0;
  uint32_t P50 = 0, P95 = 0; // meaningful when Answered > 0
};

struct TLayerPeriod {
  std::vector<TLayerFigures> Layers; // IPv4 first, gateway first
  std::vector<TLayerFigures> Days;   // by day, then as Layers
};

// DateLo to DateHi are days, both included. The caller holds the lock of Db.
TLayerPeriod ReadLayerPeriod(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi);
