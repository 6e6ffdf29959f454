#pragma once

#include "General.DateTime.h"

class TSQLiteDB;
class TCommandWriter;

// The table PING_SCHEDULE: when pinging started (STARTED 1) and when its interval
// changed while it ran (STARTED 0), with the ping interval in force from then on, in
// seconds. It is the record from which a report tells how many ping cycles a period
// could hold. TDatabase creates it.
inline constexpr const char *PingScheduleTable = "PING_SCHEDULE";

// Adds one entry; a second one of the same second replaces its interval and keeps a
// start. The caller holds the database lock.
void InsertPingSchedule(TSQLiteDB &Db, TDateTime Time, int PingInterval, bool Started);
// The answer to XmlGetPingSchedule: a list "schedule" with the newest entry before the
// day DateLo (when there is one) and every entry of the days DateLo to DateHi, oldest
// first, each item with "ts", "ping" (seconds) and "started". The caller holds the lock.
void WritePingScheduleList(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo,
                           TDateTime DateHi);
