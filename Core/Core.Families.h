#pragma once

#include "Core.Latency.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A running down period as CONFIG keeps it under Key: its start and its last stored cycle,
// as seconds since the epoch ("1767225600 1767225660"). The caller holds the Database lock.
void WriteDownMark(const std::string &Key, std::chrono::system_clock::time_point Started,
                   std::chrono::system_clock::time_point Last);
void ClearDownMark(const std::string &Key);
// The mark's text, empty when there is none.
std::string ReadDownMark(const std::string &Key);
// False for a text that is not a mark (or whose last cycle lies before its start).
bool ParseDownMark(const std::string &Text, std::chrono::system_clock::time_point &Started,
                   std::chrono::system_clock::time_point &Last);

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
    TTimePoint Since{}; // the last change of State
  };

  // "uptime.down.ipv4" or "uptime.down.ipv6".
  static std::string FamilyDownMarkKey(int Family);

  // Targets in the order of the cycle's echoes; Families are AF_INET or AF_INET6.
  TFamilyWatch(std::vector<std::string> Targets, std::vector<int> Families);

  // After each cycle. A family that comes back holds its down period for Write.
  void EndCycle(TTimePoint Now, const std::vector<TEchoResult> &Echoes);
  // At stop: a down period still running is held with its duration so far.
  void Finish(TTimePoint Now);
  // At start, before the first cycle: a down period that a previous run left marked is
  // held with its length up to its last stored cycle. The caller holds the Database
  // lock. Returns the recovered periods (family, start, seconds) for the journal.
  struct TDownPeriod {
    int Family;
    TTimePoint Started;
    int Duration; // seconds
  };
  std::vector<TDownPeriod> Recover();
  // Writes the held down periods and the marks of the running ones. The caller holds
  // the Database lock inside a transaction and calls Written once it is committed.
  void Write();
  void Written();
  bool Pending() const { return !FHeld.empty() || FMarksChanged; }

  // What Write stores, taken out for a writer on another thread: the held down periods
  // and, when a cycle has ended since the last Take, the marks of the running ones.
  struct TRows {
    std::vector<TDownPeriod> Periods;
    bool MarksDue = false;
    std::vector<TFamilyState> Running; // the families down, each with its start
    TTimePoint Last{};                 // the last cycle
    // Later, taken after this one, follows it: its periods after these, its marks instead
    // of these.
    void Absorb(TRows &Later);
    // As Write. The caller holds the Database lock inside a transaction.
    void Write() const;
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
  TTimePoint FLastCycleTime{};
  bool FMarksChanged = false;
};
