#pragma once

// The tables of the fault locator's verdicts. OUTAGE_VERDICT holds one row per down
// period (KIND 'down', under the DAY and STARTED of its DOWNTIME row) and per period in
// which the targets answered and no resolver did (KIND 'dns'): the verdict that held
// longest, the seconds of each verdict (summing to DURATION) and why. HOUR_VERDICT
// counts per hour the cycles with a lost target echo by where the loss was. TDatabase
// creates both.

#include "Core.Writer.h"
#include "General.DateTime.h"

#include <chrono>
#include <string>
#include <vector>

class TSQLiteDB;
class TCommandWriter;
class TDatabase;

// The seconds (OUTAGE_VERDICT) or cycles (HOUR_VERDICT) of each place a fault may be.
struct TVerdictSplit {
  int Home = 0, Provider = 0, Beyond = 0, Unknown = 0;
  bool operator==(const TVerdictSplit &) const = default;
};

// The seconds of each place (Held: how long each held, in any unit: home, provider,
// beyond, unknown) scaled to Seconds in all, by largest remainder; all to Unknown when
// nothing was held.
TVerdictSplit ScaleVerdictShares(const int64_t (&Held)[4], int Seconds);

struct TOutageVerdictRow {
  std::chrono::system_clock::time_point Started; // wall clock; stored as local time
  std::string Kind;                              // "down" or "dns"
  int Duration = 0;                              // seconds
  std::string Verdict;                           // a FaultVerdictKey
  TVerdictSplit Seconds;                         // all 0 for "dns"
  std::string Reason;                            // "router answers, provider's first hop silent"
};

struct THourVerdictRow {
  std::chrono::system_clock::time_point Time; // a cycle's end: its day and local hour
  TVerdictSplit Cycles;
};

// Stores Row. A 'down' row goes under the first second from its start (up to a
// minute later, the same day) whose DOWNTIME row has no verdict yet, so that it meets
// the row the uptime monitor moved to a free second, and takes that row's DURATION
// (its shares scaled to it: a period ended by a stop is timed apart); without one (not
// written yet) under the first second free in OUTAGE_VERDICT. The caller holds the
// lock of Db.
void InsertOutageVerdict(TSQLiteDB &Db, const TOutageVerdictRow &Row);
// Adds the row's cycles to its hour. The caller holds the lock of Db.
void AddHourVerdict(TSQLiteDB &Db, const THourVerdictRow &Row);

// CONFIG value Key: the running down period's verdict so far; empty text clears it.
// The caller holds the lock of Db.
void WriteVerdictMark(TSQLiteDB &Db, const std::string &Key, const std::string &Text);
std::string ReadVerdictMark(TSQLiteDB &Db, const std::string &Key);

// The locator's rows of one or more cycles on their way through the database writer.
class TVerdictBatch : public TWriteBatch {
public:
  explicit TVerdictBatch(TDatabase &Db) : FDb(Db) {}

  std::vector<TOutageVerdictRow> Outages;
  std::vector<THourVerdictRow> Hours;
  // The running down period's mark, written when Mark is set (empty: cleared).
  bool MarkChanged = false;
  std::string Mark;
  std::string MarkKey;

  bool Empty() const { return Outages.empty() && Hours.empty() && !MarkChanged; }
  void Write() override;
  bool Absorb(TWriteBatch &Later) override;
  std::string Contents() const override;

private:
  TDatabase &FDb;
};

// An OUTAGE_VERDICT row as stored: its local day and start.
struct TStoredOutageVerdict {
  TDateTime Day = 0, Started = 0;
  std::string Kind; // "down" or "dns"
  int Duration = 0; // seconds
  std::string Verdict;
  TVerdictSplit Seconds;
  std::string Reason;
};
// The OUTAGE_VERDICT rows of the days DateLo to DateHi, oldest first (by day, start and
// kind), as XmlGetOutages lists them. The caller holds the lock of Db.
std::vector<TStoredOutageVerdict> ReadOutageVerdicts(TSQLiteDB &Db, TDateTime DateLo,
                                                     TDateTime DateHi);

// The answer to XmlGetOutages: list "outages" (day, started, kind, duration, verdict,
// home, provider, beyond, unknown, reason) of the days DateLo to DateHi, oldest first,
// and list "hours" (day, hour, home, provider, beyond, unknown). The caller holds the
// lock of Db.
void WriteOutagesAnswer(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo, TDateTime DateHi);
