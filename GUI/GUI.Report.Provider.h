#pragma once

// The figures of the provider report: everything the report states about a line, computed
// from what the agent answers for the period (its settings and its hourly ping rows, speed
// tests and downtimes). Plain code: the console, its no-window report mode and the tests
// compute the figures through the same functions, and the writers only lay them out.

#include "GUI.Main.Period.h"
#include "GUI.Main.Where.h"
#include "GUI.Report.Contract.h"
#include "GUI.Report.Verdicts.h"

#include <QDate>
#include <QDateTime>
#include <optional>
#include <string>
#include <vector>

class TCommandReader;

// What the agent says about itself when a session starts.
struct TAgentFacts {
  std::string Host; // as the console reaches it
  std::string NodeName;
  std::string Version;
  bool UptimeEnabled = false;
  int PingInterval = 0; // seconds
  bool SpeedEnabled = false;
  int SpeedInterval = 0; // minutes
};

// Reads an XmlSessionSetup answer.
TAgentFacts ReadAgentFacts(TCommandReader &Reader);

// Measurements the agent may offer beyond the period data; each stays empty against an
// agent that does not, and the report then shows "—" or leaves the line out.
struct TLatencyExtras {
  // Percentiles of single round trips over the period, ms (hourly histograms).
  std::optional<double> PingMedian;
  std::optional<double> PingP95;
  // Grade of responsiveness under load ("A+" ... "F") over the period's tests.
  std::optional<std::string> ResponsivenessGrade;
};

// One entry of the agent's record of pinging (XmlGetPingSchedule): from Moment on,
// pinging ran every Interval seconds; Started when pinging began then (the agent's start
// or pinging switched on), else the interval changed.
struct TPingScheduleEntry {
  QDateTime Moment;
  int Interval = 0; // seconds
  bool Started = false;
};

// Reads an XmlGetPingSchedule answer, oldest entry first.
std::vector<TPingScheduleEntry> ReadPingSchedule(TCommandReader &Reader);

// What the report is asked for.
struct TReportRequest {
  QDate From, To; // whole days, both included
  TProviderContract Contract;
  // Cycles still to come are not counted as possible: a period that reaches today ends now.
  QDateTime Now = QDateTime::currentDateTime();
};

// The agent's data for the period, as read from its answers.
struct TReportSource {
  TAgentFacts Agent;
  TPeriodItems Items;
  TLatencyExtras Extras;
  // The agent's record of pinging: the entry in force when the period began and those of
  // the period; none from an agent that does not keep it.
  std::optional<std::vector<TPingScheduleEntry>> Schedule;
  // The periods with where the fault was (XmlGetOutages); none from an agent without them.
  std::optional<std::vector<TOutageItem>> Outages;
  // The hours with lost cycles, split by where the fault was (from the same answer).
  std::vector<TLossHour> LossHours;
};

// The speed of one test as the report judges it: the mean over the counted seconds of the
// final transfer, in Mbit/s.
struct TTestSpeed {
  QDateTime Moment;
  double Down = 0; // Mbit/s
  double Up = 0;
};

// How many tests of one direction met each line of the contract (empty where the contract
// does not name that line).
struct TContractCounts {
  int Tests = 0;
  std::optional<int> ReachedNinetyOfMax; // at least 90 % of the maximum
  std::optional<int> ReachedNormal;      // at least the normally available speed
  std::optional<int> BelowMin;           // below the minimum
  std::optional<int> DaysNinetyOfMax;    // days on which a test reached 90 % of the maximum
  std::optional<int> DaysBelowMin;       // days with a test below the minimum
};

struct TSpeedSummary {
  std::optional<double> Median; // Mbit/s
  std::optional<double> P10;
  std::optional<double> Best;
  TContractCounts Contract;
};

struct TReportSummary {
  // Ping cycles: a cycle is good when any target answered.
  int64_t Cycles = 0;
  int64_t LostCycles = 0;
  // From the agent's record of pinging: the seconds from the first cycle of the period
  // (its start, when the agent was pinging then) up to its end or Now, each at the interval
  // in force then. Without the record: the seconds of the period up to Now ÷ the ping
  // interval of the agent's settings.
  int64_t ExpectedCycles = 0;
  bool ExpectedFromSchedule = false;
  std::optional<double> AvailabilityPercent;
  std::optional<double> LossPercent;
  int DowntimeCount = 0;
  int64_t DowntimeTotal = 0;            // seconds
  int DowntimeLongest = 0;              // seconds
  std::optional<double> PingMean;       // ms, over the good cycles
  std::optional<double> PingMedian;     // ms
  std::optional<double> PingP95;        // ms
  bool PingPercentilesFromHours = true; // false: from the agent's round-trip percentiles
  std::optional<double> JitterMean;     // ms
  int Tests = 0;
  int TestDays = 0; // calendar days with at least one test
  TSpeedSummary Down, Up;
  std::optional<std::string> ResponsivenessGrade;
};

struct TDayFigures {
  QDate Day;
  int64_t Cycles = 0;
  int64_t LostCycles = 0;
  std::optional<double> AvailabilityPercent;
  std::optional<double> PingMean;
  int DowntimeCount = 0;
  int64_t DowntimeTotal = 0;
  int Tests = 0;
  std::optional<double> DownMedian, UpMedian;
  std::optional<int> DownBelowMin; // tests below the contracted minimum download
};

// One clock hour (0 to 23) over all days of the period.
struct THourFigures {
  int Hour = 0;
  std::optional<double> PingMean; // ms
  std::optional<double> LossPercent;
  std::optional<double> DownMedian; // Mbit/s
  int Tests = 0;
};

struct TProviderFigures {
  TReportRequest Request;
  TAgentFacts Agent;
  TReportSummary Summary;
  std::vector<TDayFigures> Days;           // every day from From to To
  std::vector<THourFigures> Hours;         // 24 entries
  std::vector<TDowntimeFigures> Downtimes; // in order of time
  std::vector<TTestSpeed> Tests;           // in order of time
  TVerdictFigures Verdicts;
};

TProviderFigures ComputeProviderFigures(const TReportRequest &Request, const TReportSource &Source);

// The ping cycles possible from Begin to End by the agent's record (entries oldest
// first; the time before the first entry counts at its interval) with the cycles of
// Pings measured: counting starts at Begin when cycles were measured before the first
// start of pinging after Begin (or there is no such start), else at that start.
int64_t PossibleCycles(const std::vector<TPingScheduleEntry> &Schedule,
                       const std::vector<const TPingItem *> &Pings, const QDateTime &Begin,
                       const QDateTime &End);

// The value at fraction P (0 to 1) of the values, interpolated linearly between the two
// nearest ranks as spreadsheets' PERCENTILE.INC does; empty without values.
std::optional<double> InterpolatedPercentile(std::vector<double> Values, double P);

// Weighted nearest rank: the smallest value at which the running weight of the values in
// ascending order reaches P of the whole weight; empty without weight.
std::optional<double> WeightedPercentile(std::vector<std::pair<double, int64_t>> Values, double P);

// The grade of the period's typical test: that of the graded test with the median added
// latency (loaded p90 minus idle; the lower of the two middle tests when their number is
// even); empty when no test was graded.
std::optional<std::string> TypicalGrade(const std::vector<std::unique_ptr<TLatencyItem>> &Tests);

// Bytes per second as Mbit/s.
double MbitsOf(int64_t BytesPerSecond);
