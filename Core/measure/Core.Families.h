#pragma once

#include "Core.Latency.h"
#include "General.SQLiteDB.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The moments of one ping cycle: the wall clock names them, the steady milliseconds
// measure between them (the wall clock may be set while a period runs).
struct TCycleTimes {
  std::chrono::system_clock::time_point Began, Ended;
  int64_t BeganMs = 0, EndedMs = 0;
};

// A running down period as CONFIG keeps it under Key: its start and its last stored cycle
// by the wall clock, as seconds since the epoch, and its length so far in seconds as the
// steady clock measured it ("1767225600 1767225660 60"). The caller holds the lock of Db.
void WriteDownMark(TSQLiteDB &Db, const std::string &Key,
                   std::chrono::system_clock::time_point Started,
                   std::chrono::system_clock::time_point Last, int Seconds);
void ClearDownMark(TSQLiteDB &Db, const std::string &Key);
// The mark's text, empty when there is none.
std::string ReadDownMark(TSQLiteDB &Db, const std::string &Key);
// False for a text that is not a mark. Seconds is the stored length; a mark of an
// earlier release has none, and its length is the wall-clock span (0 when its last
// cycle lies before its start: the clock was set back).
bool ParseDownMark(const std::string &Text, std::chrono::system_clock::time_point &Started,
                   std::chrono::system_clock::time_point &Last, int &Seconds);
// Stores a down period in DOWNTIME (Family 0) or FAMILY_DOWNTIME under its local start.
// When that day and second are taken (the hour the clock repeats in autumn, two periods
// in one second) it goes under the next free second of the same day, up to a minute
// later; past that its length is added to the row of its start. The caller holds the
// lock of Db.
void InsertDownPeriod(TSQLiteDB &Db, int Family, std::chrono::system_clock::time_point Started,
                      int Seconds);
// Whole seconds from StartMs to EndMs of the steady clock, fraction dropped; never negative.
int SteadySeconds(int64_t StartMs, int64_t EndMs);

// Whether IPv4 and IPv6 each had connectivity (any of the family's targets answered)
// in the last cycle, and each family's down periods in table FAMILY_DOWNTIME. The
// cycle itself stays good when any target answers; this tells "IPv6 is down" apart
// from "the line is down" and from "one target is down". While a family is down its
// start and last stored cycle are kept in CONFIG (FamilyDownMarkKey), so that a period
// cut short by a crash is recovered at the next start.
class TFamilyWatch {
public:
  using TTimePoint = std::chrono::system_clock::time_point;
  enum TState : uint8_t { fsNone, fsUp, fsDown };

  struct TTargetState {
    std::string Target;
    int Family = 4; // 4 or 6
    bool Answered = false;
    uint32_t RoundTrip = 0;
  };
  struct TFamilyState {
    int Family = 4;
    TState State = fsNone;
    TTimePoint Since{};  // the last change of State
    int64_t SinceMs = 0; // the same on the steady clock
  };

  // "uptime.down.ipv4" or "uptime.down.ipv6".
  static std::string FamilyDownMarkKey(int Family);

  // Targets in the order of the cycle's echoes; Families are AF_INET or AF_INET6.
  TFamilyWatch(std::vector<std::string> Targets, std::vector<int> Families);

  // After each cycle. A family that falls silent is down from the cycle's start; one
  // that comes back at its end holds its down period for Write.
  void EndCycle(const TCycleTimes &Cycle, const std::vector<TEchoResult> &Echoes);
  // At stop (the wall and the steady clock now): a down period still running is held
  // with its duration so far.
  void Finish(TTimePoint Now, int64_t NowMs);
  // At start, before the first cycle: a down period that a previous run left marked is
  // held with its length up to its last stored cycle. The caller holds the lock of
  // Db. Returns the recovered periods (family, start, seconds) for the journal; a mark
  // that cannot be read is cleared, and its family and text go to Unreadable.
  struct TDownPeriod {
    int Family;
    TTimePoint Started;
    int Duration; // seconds
  };
  std::vector<TDownPeriod> Recover(TSQLiteDB &Db,
                                   std::vector<std::pair<int, std::string>> &Unreadable);
  // What is to be stored, taken out for a writer on another thread: the held down periods
  // and, when a cycle has ended since the last Take, the marks of the running ones.
  struct TRows {
    std::vector<TDownPeriod> Periods;
    bool MarksDue = false;
    std::vector<TFamilyState> Running; // the families down, each with its start
    TCycleTimes Last{};                // the last cycle
    // Later, taken after this one, follows it: its periods after these, its marks instead
    // of these.
    void Absorb(TRows &Later);
    // Writes the periods, each taking its mark along, then the marks of those that run.
    // The caller holds the lock of Db inside a transaction.
    void Write(TSQLiteDB &Db) const;
  };
  TRows Take();

  // The targets as the last cycle found them (empty before the first cycle).
  std::vector<TTargetState> LastCycle() const;
  // The families that have targets, IPv4 first.
  std::vector<TFamilyState> Families() const;

private:
  std::vector<std::string> FTargets;
  std::vector<int> FFamilies; // 4 or 6 per target
  mutable std::mutex FLock;   // FLastCycle and FStates are read by command threads
  std::vector<TTargetState> FLastCycle;
  std::vector<TFamilyState> FStates;
  std::vector<TDownPeriod> FHeld;
  // The last cycle, the end of a running down period so far; marks are due for writing.
  TCycleTimes FLastCycleTime{};
  bool FMarksChanged = false;
};
