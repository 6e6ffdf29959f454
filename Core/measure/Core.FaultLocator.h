#pragma once

// Where each outage was: the fault locator turns the uptime monitor's cycles
// (TPathCycle) into a verdict per down period, per period in which only name
// resolution failed, and per hour with lost echoes.

#include "Core.Path.h"
#include "Core.Verdicts.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TDatabase;
class TDatabaseWriter;

// What one cycle's layers say about where its lost echoes were lost.
struct TCycleJudgement {
  TFaultVerdict Verdict = TFaultVerdict::Unknown; // Home, Provider, Beyond or Unknown
  // For people: "router answers, provider's first hop silent"; for Unknown the
  // reason ("the router does not answer pings", "not measured").
  std::string Why;
};

// A layer answered when any probed family's echo did, was silent when every probed
// family's echo was Silent; otherwise it cannot be judged. The provider's first hop
// answering puts the fault beyond it; a silent router at home; a router that answers
// and a silent provider hop at the provider; anything that cannot be judged gives
// Unknown with the reason.
TCycleJudgement JudgeCycle(const TPathCycle &Cycle);

// Fed with every cycle by the uptime monitor's sink, on the monitor's thread; read by
// the commands, the alerts and the metrics on theirs.
//
// A down period's verdict is the one that held longest: each down cycle holds its
// verdict until the next cycle began (the last one until the period ended), and the
// seconds of each verdict are scaled so that they sum to the DURATION of its DOWNTIME
// row. A name-resolution period runs from the first cycle in which the targets
// answered and every resolver asked failed, to the end of the first cycle with an
// answering resolver (or the start of a down period, or of a cycle that asked none).
// Each cycle with a lost target echo counts in its hour by the same judgement.
//
// Rows go to the database writer, so that a locked database never delays a cycle.
// While a down period runs its verdict so far is kept in CONFIG (MarkKey), so that a
// period cut short by a crash gets its verdict when the uptime monitor recovers it.
class TFaultLocator {
public:
  using TTimePoint = std::chrono::system_clock::time_point;
  static constexpr const char *MarkKey = "verdict.down";

  // Db and Writer both null: the rows are kept for TakeRows (tests). With Db the mark
  // of a period cut short is read now and its verdict stored.
  TFaultLocator(TDatabase *Db, TDatabaseWriter *Writer);

  void Cycle(const TPathCycle &Cycle);
  // At stop: the running periods end with their length so far.
  void Finish(TTimePoint Now);

  TRunningOutage Running() const;
  // "provider (router answers, provider's first hop silent)"; empty while up.
  std::string RunningVerdictText() const;
  // The running down period's verdict so far, else the last ended one's; empty before
  // the first down period.
  std::optional<TCycleJudgement> DowntimeVerdict() const;

  struct TRows {
    std::vector<TOutageVerdictRow> Outages;
    std::vector<THourVerdictRow> Hours;
    std::optional<std::string> Mark; // "" clears it
  };
  // The rows kept so far without a writer.
  TRows TakeRows();

private:
  static constexpr int VerdictCount = 4; // Home, Provider, Beyond, Unknown
  struct TDownPeriod {
    bool Running = false;
    TTimePoint Started{};
    int64_t Ms[VerdictCount] = {};
    std::string Why[VerdictCount];
    TTimePoint LastBegan{}, LastEnded{};
    int Last = 3;
  };
  struct TDnsPeriod {
    bool Running = false;
    TTimePoint Started{};
  };

  void DownCycle(const TPathCycle &Cycle, TRows &Rows);
  void EndDown(int Seconds, TRows &Rows);
  void DnsCycle(const TPathCycle &Cycle, TRows &Rows);
  void EndDns(TTimePoint End, TRows &Rows);
  // The verdict that held longest; Provisional counts the last cycle to its end.
  int Leading(bool Provisional) const;
  std::string MarkText() const;
  void Recover(TDatabase &Db, TRows &Rows);
  void Hand(TRows Rows);

  TDatabase *FDb;
  TDatabaseWriter *FWriter;
  mutable std::mutex FLock;
  TDownPeriod FDown;
  TDnsPeriod FDns;
  std::optional<TCycleJudgement> FLastEnded;
  bool FSeen = false;
  TTimePoint FUpSince{};
  TRows FKept;
};
