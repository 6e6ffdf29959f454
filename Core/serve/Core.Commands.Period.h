#pragma once

// Commands that read the measurements of a period (date-lo to date-hi, days, both
// included) from the database.

#include "Core.Command.Parts.h"
#include "General.DateTime.h"

#include <vector>

// Answer: groups "speed", "ping" and "downtime" with the period's averages and sums.
void HandleGetPeriodInfo(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer);
// Answer: lists "speed", "ping" and "downtime" with an item per row.
void HandleGetPeriodData(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer);
// Request: date-lo, date-hi, scope. Answer: list "latency", an item per hour with
// answers (day, hour, answered, lost, p10 ... p99, max in ms), and list "targets",
// an item per target of the period with the same values over the whole period.
void HandleGetLatency(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Answer: list "schedule" (ts, ping, started): the ping interval in force at the start of
// the period and each start of pinging and change of its interval in it.
void HandleGetPingSchedule(const TCommandParts &Parts, TCommandReader &Reader,
                           TCommandWriter &Writer);
// Answer: list "downtime" (family, day, started, duration) in order of time.
void HandleGetFamilyDowntime(const TCommandParts &Parts, TCommandReader &Reader,
                             TCommandWriter &Writer);

// A period's averages and sums, as HandleGetPeriodInfo answers them: rates in bytes per
// second, ping and jitter in ms, loss as a fraction, downtime in seconds; 0 where the
// period has no rows.
struct TPeriodSummary {
  double AvgIn = 0, AvgOut = 0, MaxIn = 0, MaxOut = 0;
  TDateTime FirstTest = 0, LastTest = 0;
  double Ping = 0, Loss = 0, Jitter = 0;
  TDateTime FirstDay = 0, LastDay = 0;
  int Downtime = 0;
  // Hours with ping records (not in the answer).
  int MeasuredHours = 0;
};
// One speed test of a period (rates in bytes per second), as HandleGetPeriodData lists it.
struct TPeriodSpeed {
  TDateTime Time = 0;
  int AvgIn = 0, AvgOut = 0, MaxIn = 0, MaxOut = 0;
};
// One down period, as HandleGetPeriodData lists it (Duration in seconds).
struct TPeriodDowntime {
  TDateTime Day = 0, Started = 0;
  int Duration = 0;
};
// The callers hold the lock of Db.
TPeriodSummary ReadPeriodSummary(TSQLiteDBEx &Db, TDateTime DateLo, TDateTime DateHi);
std::vector<TPeriodSpeed> ReadPeriodSpeeds(TSQLiteDBEx &Db, TDateTime DateLo, TDateTime DateHi);
std::vector<TPeriodDowntime> ReadPeriodDowntimes(TSQLiteDBEx &Db, TDateTime DateLo,
                                                 TDateTime DateHi);
