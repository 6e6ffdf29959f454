#pragma once

// Commands that read the measurements of a period (date-lo to date-hi, days, both
// included) from the database.

#include "Core.Command.Parts.h"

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
