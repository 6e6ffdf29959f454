#pragma once

// What the agent's page shows, read from the same parts and with the same functions
// (under the same locks) as the commands that answer a console: the status, the data
// the speed tests used, and a period's measurements.

#include "Core.Command.Parts.h"
#include "Core.Commands.Period.h"
#include "Core.Latency.h"
#include "Core.Measurements.h"
#include "Core.ResponsivenessDB.h"
#include "Core.Verdicts.h"
#include "General.DateTime.h"

#include <cstdint>
#include <string>
#include <vector>

// The agent now, as the status and targets commands and the device table see it.
struct TWebStatus {
  bool UptimeOn = false;
  TConnState State = csNone;
  TDateTime Since = 0; // the last change of State; 0: not known
  struct TFamily {
    int Family = 4; // 4 or 6
    int State = 0;  // 0 not yet known, 1 up, 2 down
    TDateTime Since = 0;
  };
  std::vector<TFamily> Families;
  // Where the running outage is; empty when nobody judges it.
  std::string Verdict;
  // What keeps the agent from measuring (the status answer's message).
  std::string Problem;
  bool SpeedOn = false;
  int SpeedState = 0;           // 0 idle, 1 upload, 2 download
  int64_t NextTestSeconds = -1; // -1: not known
  int64_t UsedBytes = 0;        // this calendar month
  int BudgetGB = 0;             // 0: none
  std::string BudgetNote;       // "Data budget reached (...)" while tests are skipped
};

// A period (days DateLo to DateHi, both included).
struct TWebPeriodFigures {
  TDateTime DateLo = 0, DateHi = 0;
  TPeriodSummary Summary;
  // Every target merged, by hour and by day.
  std::vector<TLatencyHour> Hours, Days;
  std::vector<TPeriodSpeed> Speeds;
  std::vector<TStoredResponsiveness> Loaded;
  std::vector<TPeriodDowntime> Downtimes;
  // Where each down period (and name-resolution period) was, as XmlGetOutages lists it.
  std::vector<TStoredOutageVerdict> Verdicts;
};

// TickCount: the seconds since start-up from which the status command counts the next
// scheduled test; negative: not known.
TWebStatus ReadWebStatus(const TCommandParts &Parts, int TickCount);
TWebPeriodFigures ReadWebPeriod(const TCommandParts &Parts, TDateTime DateLo, TDateTime DateHi);

// Down time as a share of the measured hours (1: no downtime); negative when no hour
// was measured.
double Availability(const TPeriodSummary &Summary);
