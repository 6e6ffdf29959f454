/*
 * Computes the figures of the provider report from an agent's raw data and reads some of that data
 * from the XML answers. ComputeProviderFigures first keeps what lies in the requested days and
 * sorts it, then derives the summary, one row per day and one row per hour of day from the same
 * lists. Values that cannot be known stay empty optionals, so the report can tell "no data" from
 * zero. The sorting matters: the counting of days and the walk through the ping schedule both rely
 * on ascending moments.
 */
#include "GUI.Report.Provider.h"

#include "Common.Streaming.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// A test counts as near the maximum from this share on: with 250 Mbit/s contracted, from 225.
const double NinetyPercent = 0.9;

// Whole must not be zero; the callers check their number of cycles first.
double PercentOf(int64_t Part, int64_t Whole) {
  return 100.0 * static_cast<double>(Part) / static_cast<double>(Whole);
}

bool InPeriod(const TReportRequest &Request, QDate Day) {
  return Day >= Request.From && Day <= Request.To;
}

// The tests of one direction against one side of the contract.
TContractCounts CountAgainst(const TContractSpeeds &Contract, const std::vector<TTestSpeed> &Tests,
                             double TTestSpeed::*Direction) {
  TContractCounts Counts;
  Counts.Tests = static_cast<int>(Tests.size());
  auto Count = [&](const std::optional<double> &Line, auto Meets, std::optional<int> &Number,
                   std::optional<int> *Days) {
    // Without a contracted speed the counts stay empty, which differs from the 0 of a contract
    // that no test met.
    if (!Line)
      return;
    Number = 0;
    std::vector<QDate> MetDays;
    for (const TTestSpeed &T : Tests)
      if (Meets(T.*Direction, *Line)) {
        ++*Number;
        MetDays.push_back(T.Moment.date());
      }
    if (Days) {
      // unique removes only equal neighbours, so the tests must be sorted by moment. Two hits on
      // one day and one on the next give a count of three and two days.
      MetDays.erase(std::unique(MetDays.begin(), MetDays.end()), MetDays.end());
      *Days = static_cast<int>(MetDays.size());
    }
  };
  Count(
      Contract.Max, [](double V, double Max) { return V >= NinetyPercent * Max; },
      Counts.ReachedNinetyOfMax, &Counts.DaysNinetyOfMax);
  Count(
      Contract.Normal, [](double V, double Normal) { return V >= Normal; }, Counts.ReachedNormal,
      nullptr);
  // The minimum is judged the other way round: tests strictly below it are counted, and one
  // exactly at it is not.
  Count(
      Contract.Min, [](double V, double Min) { return V < Min; }, Counts.BelowMin,
      &Counts.DaysBelowMin);
  return Counts;
}

std::vector<double> SpeedsOf(const std::vector<TTestSpeed> &Tests, double TTestSpeed::*Direction) {
  std::vector<double> Values;
  for (const TTestSpeed &T : Tests)
    Values.push_back(T.*Direction);
  return Values;
}

TSpeedSummary SummariseSpeeds(const std::vector<TTestSpeed> &Tests, double TTestSpeed::*Direction,
                              const TContractSpeeds &Contract) {
  std::vector<double> Values = SpeedsOf(Tests, Direction);
  TSpeedSummary Summary;
  Summary.Median = InterpolatedPercentile(Values, 0.5);
  Summary.P10 = InterpolatedPercentile(Values, 0.1);
  // max_element on an empty list returns its end, which must not be read; Best stays unset then.
  if (!Values.empty())
    Summary.Best = *std::max_element(Values.begin(), Values.end());
  Summary.Contract = CountAgainst(Contract, Tests, Direction);
  return Summary;
}

// Sums of hourly ping rows: the mean ping over good cycles and the loss over all cycles.
struct TPingSums {
  int64_t PingTotal = 0;
  int64_t Good = 0;
  int64_t Lost = 0;
  void Add(const TPingItem &Item) {
    // Negative numbers are taken as zero, so one odd row cannot lower the sums of the others.
    PingTotal += std::max(Item.PingTotal, 0);
    Good += std::max(Item.PingCount, 0);
    Lost += std::max(Item.LostCount, 0);
  }
  int64_t Cycles() const { return Good + Lost; }
  // Dividing total by total weights each hour by its good pings. An hour of 60 pings at 10 ms and
  // one of 20 at 30 ms give 1200 / 80 = 15 ms, not 20.
  std::optional<double> Mean() const {
    return Good > 0 ? std::optional<double>(double(PingTotal) / double(Good)) : std::nullopt;
  }
  std::optional<double> Loss() const {
    return Cycles() > 0 ? std::optional<double>(PercentOf(Lost, Cycles())) : std::nullopt;
  }
  // Complements Loss: 1430 good and 10 lost cycles are 99.31 % available and 0.69 % lost. Without
  // a cycle both are unknown, not 0 or 100.
  std::optional<double> Availability() const {
    return Cycles() > 0 ? std::optional<double>(PercentOf(Good, Cycles())) : std::nullopt;
  }
};

void SummarisePing(const std::vector<const TPingItem *> &Pings, TReportSummary &S) {
  TPingSums Sums;
  int64_t DiffTotal = 0, DiffCount = 0;
  std::vector<std::pair<double, int64_t>> HourMeans;
  for (const TPingItem *Item : Pings) {
    Sums.Add(*Item);
    // An hour in which all pings were lost has no mean and would divide by zero. The number of
    // good pings becomes the weight of the hour's mean.
    if (Item->PingCount > 0)
      HourMeans.push_back({double(Item->PingTotal) / Item->PingCount, Item->PingCount});
    if (Item->PingCount > 1) {
      // Differences lie between successive pings, so an hour with N good pings has N - 1 of them
      // and one with a single ping has none.
      DiffTotal += Item->DiffTotal;
      DiffCount += Item->PingCount - 1;
    }
  }
  S.Cycles = Sums.Cycles();
  S.LostCycles = Sums.Lost;
  S.AvailabilityPercent = Sums.Availability();
  S.LossPercent = Sums.Loss();
  S.PingMean = Sums.Mean();
  // The percentiles are taken over hourly means, so a short peak within an hour is flattened.
  // ComputeProviderFigures replaces them when the source brings its own.
  S.PingMedian = WeightedPercentile(HourMeans, 0.5);
  S.PingP95 = WeightedPercentile(HourMeans, 0.95);
  if (DiffCount > 0)
    S.JitterMean = double(DiffTotal) / double(DiffCount);
}

// The moment counting begins: Begin when the agent was pinging then (cycles measured
// before its first start after Begin, or no such start), else that start; empty when
// nothing was measured and pinging never started.
std::optional<QDateTime> CountingBegins(const std::vector<TPingScheduleEntry> &Schedule,
                                        const std::vector<const TPingItem *> &Pings,
                                        const QDateTime &Begin, const QDateTime &End) {
  // The search stops at the first match, which is the earliest start only because the schedule is
  // sorted by moment.
  const TPingScheduleEntry *FirstStart = nullptr;
  for (const TPingScheduleEntry &Entry : Schedule)
    if (Entry.Started && Entry.Moment >= Begin && Entry.Moment < End) {
      FirstStart = &Entry;
      break;
    }
  bool Measured = false, MeasuredBefore = false;
  for (const TPingItem *Item : Pings) {
    if (Item->PingCount + Item->LostCount <= 0)
      continue;
    Measured = true;
    const QDateTime HourEnd = LocalDateTime(Item->Day, QTime(Item->Hour, 0)).addSecs(3600);
    // Only an hour that had ended by the start proves earlier pinging. With a start at 10:20,
    // cycles of the hour from 9 prove it, while those of the hour from 10 may have come after the
    // start.
    MeasuredBefore = MeasuredBefore || (FirstStart && HourEnd <= FirstStart->Moment);
  }
  if (!FirstStart)
    return Measured ? std::optional<QDateTime>(Begin) : std::nullopt;
  // Pinging that ran before the first start makes the whole period count; otherwise the time
  // before that start is not held against the agent.
  return MeasuredBefore ? Begin : FirstStart->Moment;
}

} // namespace

int64_t PossibleCycles(const std::vector<TPingScheduleEntry> &Schedule,
                       const std::vector<const TPingItem *> &Pings, const QDateTime &Begin,
                       const QDateTime &End) {
  const std::optional<QDateTime> From = CountingBegins(Schedule, Pings, Begin, End);
  // No schedule, no pinging, or a start at or after End leaves nothing to expect.
  if (Schedule.empty() || !From || *From >= End)
    return 0;
  int Interval = Schedule.front().Interval;
  size_t Next = 0;
  // Moves to the last entry at or before the start, whose interval is in force then. Next is left
  // at the first later change. If no entry is that early, the interval of the first one is
  // assumed.
  for (; Next < Schedule.size() && Schedule[Next].Moment <= *From; ++Next)
    Interval = Schedule[Next].Interval;
  double Cycles = 0;
  for (QDateTime At = *From; At < End;) {
    // Each round covers the stretch up to the next change or the end. An interval of 60 s for
    // twelve hours gives 720 cycles and 30 s for the next twelve gives 1440, together 2160.
    const QDateTime Until = Next < Schedule.size() ? std::min(Schedule[Next].Moment, End) : End;
    // An interval of zero or less adds nothing and keeps the division valid; the walk still moves
    // on.
    if (Interval > 0)
      Cycles += static_cast<double>(At.secsTo(Until)) / Interval;
    At = Until;
    if (Next < Schedule.size())
      Interval = Schedule[Next++].Interval;
  }
  // Fractions of cycles are summed over the stretches before rounding down. The small addition
  // keeps a sum such as 1439.9999999 from losing a whole cycle.
  return static_cast<int64_t>(std::floor(Cycles + 1e-6));
}

std::vector<TPingScheduleEntry> ReadPingSchedule(TCommandReader &Reader) {
  std::vector<TPingScheduleEntry> Entries;
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode("schedule");
  const int Count = Reader.ChildCount();
  for (int K = 0; K < Count; ++K) {
    TXMLPushGuard ItemGuard(Reader);
    Reader.SelectChild(K);
    const TDateTime Ts = Reader.ReadDateTime("ts");
    Entries.push_back({LocalDateTime(ToQDate(Ts), ToQTime(Ts)), Reader.ReadInteger("ping"),
                       Reader.ReadBoolean("started")});
  }
  // CountingBegins and PossibleCycles need this order. Being stable, the sort keeps entries of the
  // same moment as they were read, so the last one read sets the interval.
  std::stable_sort(Entries.begin(), Entries.end(),
                   [](const auto &A, const auto &B) { return A.Moment < B.Moment; });
  return Entries;
}

double MbitsOf(int64_t BytesPerSecond) {
  // Bytes to bits, then decimal megabits: 31,250,000 bytes per second are 250 Mbit/s.
  return static_cast<double>(BytesPerSecond) * 8.0 / 1e6;
}

std::optional<double> InterpolatedPercentile(std::vector<double> Values, double P) {
  if (Values.empty())
    return std::nullopt;
  std::sort(Values.begin(), Values.end());
  // The rank falls between two values and the result is drawn in proportion. For 10, 20, 30, 40,
  // 50 and P = 0.1 the rank is 0.4, which gives 10 + 0.4 * 10 = 14. P must lie between 0 and 1.
  const double Rank = P * static_cast<double>(Values.size() - 1);
  const size_t Low = static_cast<size_t>(std::floor(Rank));
  // At P = 1 Low is already the last index, so High must not go beyond it.
  const size_t High = std::min(Low + 1, Values.size() - 1);
  return Values[Low] + (Rank - static_cast<double>(Low)) * (Values[High] - Values[Low]);
}

std::optional<double> WeightedPercentile(std::vector<std::pair<double, int64_t>> Values, double P) {
  int64_t Whole = 0;
  for (const auto &[Value, Weight] : Values)
    Whole += std::max<int64_t>(Weight, 0);
  if (Whole <= 0)
    return std::nullopt;
  std::sort(Values.begin(), Values.end());
  // Returns the first value at which the running weight reaches this share. With weights 30, 60
  // and 10 for 10, 20 and 50 ms, the median needs 50 and gives 20 ms; P = 0.95 needs 95 and gives
  // 50 ms.
  const double Needed = P * static_cast<double>(Whole);
  int64_t Running = 0;
  for (const auto &[Value, Weight] : Values) {
    Running += std::max<int64_t>(Weight, 0);
    if (static_cast<double>(Running) >= Needed)
      return Value;
  }
  // Reached only if the running weight stays below Needed, as with a P above 1; the largest value
  // is the answer then.
  return Values.back().first;
}

TAgentFacts ReadAgentFacts(TCommandReader &Reader) {
  TAgentFacts Facts;
  Facts.Version = Reader.ReadString("version");
  Facts.NodeName = Reader.ReadString("nodename");
  TXMLPushGuard Guard(Reader);
  // An answer without settings leaves these facts at their defaults. The version and the name are
  // read before the reader moves into that node.
  if (Reader.TrySelectNode("settings")) {
    Facts.SpeedEnabled = Reader.ReadBoolean("speed");
    Facts.UptimeEnabled = Reader.ReadBoolean("uptime");
    Facts.PingInterval = Reader.ReadInteger("ping");
    Facts.SpeedInterval = Reader.ReadInteger("interval");
  }
  return Facts;
}

std::optional<std::string> TypicalGrade(const std::vector<std::unique_ptr<TLatencyItem>> &Tests) {
  // Pairs each grade with the rise of the latency under load over the idle one. Tests lacking a
  // grade or either figure are left out.
  std::vector<std::pair<double, std::string>> Graded;
  for (const auto &Test : Tests)
    if (!Test->Grade.empty() && Test->Idle && Test->WorstLoadedP90())
      Graded.emplace_back(*Test->WorstLoadedP90() - *Test->Idle, Test->Grade);
  if (Graded.empty())
    return std::nullopt;
  std::sort(Graded.begin(), Graded.end());
  // Picks the grade of the test in the middle by that rise, so the result is a grade some test
  // really had. An even count takes the lower middle: of four tests, the second.
  return Graded[(Graded.size() - 1) / 2].second;
}

TProviderFigures ComputeProviderFigures(const TReportRequest &Request,
                                        const TReportSource &Source) {
  TProviderFigures F;
  F.Request = Request;
  F.Agent = Source.Agent;
  const TPeriodItems &Items = Source.Items;

  for (const auto &Item : Items.Speeds)
    if (InPeriod(Request, Item->TimeStamp.date()))
      F.Tests.push_back({Item->TimeStamp, MbitsOf(Item->AvgIn), MbitsOf(Item->AvgOut)});
  // CountAgainst counts days by comparing neighbours and depends on this order.
  std::stable_sort(F.Tests.begin(), F.Tests.end(),
                   [](const TTestSpeed &A, const TTestSpeed &B) { return A.Moment < B.Moment; });
  // The pointers borrow the items of Source, which outlives this call; they must not be kept in
  // the result.
  std::vector<const TPingItem *> Pings;
  for (const auto &Item : Items.Pings)
    if (InPeriod(Request, Item->Day))
      Pings.push_back(Item.get());
  for (const auto &Item : Items.Downs)
    if (InPeriod(Request, Item->Day))
      F.Downtimes.push_back({Item->Moment(), Item->Duration, {}});
  std::stable_sort(F.Downtimes.begin(), F.Downtimes.end(),
                   [](const auto &A, const auto &B) { return A.Start < B.Start; });

  F.Verdicts =
      ComputeVerdictFigures(Request.From, Request.To, Request.Now, Source.Outages, F.Downtimes);
  AddLossHours(F.Verdicts, Request.From, Request.To, Source.LossHours);

  TReportSummary &S = F.Summary;
  SummarisePing(Pings, S);
  const QDateTime Begin(Request.From, QTime(0, 0));
  // The period ends at the midnight after the last day, but not later than Now, so the hours of
  // today still to come are not expected to have cycles.
  const QDateTime End = std::min(QDateTime(Request.To.addDays(1), QTime(0, 0)), Request.Now);
  // The schedule follows changes of the interval and later starts. Without it, the agent's present
  // interval is applied to the whole period: 60 s over 24 hours gives 1440 cycles.
  if (Source.Schedule && !Source.Schedule->empty()) {
    S.ExpectedCycles = PossibleCycles(*Source.Schedule, Pings, Begin, End);
    S.ExpectedFromSchedule = true;
  } else if (Source.Agent.PingInterval > 0 && Begin < End) {
    S.ExpectedCycles = Begin.secsTo(End) / Source.Agent.PingInterval;
  }
  for (const TDowntimeFigures &D : F.Downtimes) {
    ++S.DowntimeCount;
    S.DowntimeTotal += D.Duration;
    S.DowntimeLongest = std::max(S.DowntimeLongest, D.Duration);
  }
  S.Tests = static_cast<int>(F.Tests.size());
  S.Down = SummariseSpeeds(F.Tests, &TTestSpeed::Down, Request.Contract.Down);
  S.Up = SummariseSpeeds(F.Tests, &TTestSpeed::Up, Request.Contract.Up);
  // One given percentile replaces both, so the two come from the same source; the other may become
  // empty.
  if (Source.Extras.PingMedian || Source.Extras.PingP95) {
    S.PingMedian = Source.Extras.PingMedian;
    S.PingP95 = Source.Extras.PingP95;
    S.PingPercentilesFromHours = false;
  }
  S.ResponsivenessGrade = Source.Extras.ResponsivenessGrade ? Source.Extras.ResponsivenessGrade
                                                            : TypicalGrade(Source.Items.Latencies);

  // Day by day.
  std::map<QDate, TPingSums> DayPing;
  for (const TPingItem *Item : Pings)
    DayPing[Item->Day].Add(*Item);
  std::map<QDate, std::vector<TTestSpeed>> DayTests;
  for (const TTestSpeed &T : F.Tests)
    DayTests[T.Moment.date()].push_back(T);
  // Counted before the loop below, whose DayTests[Day] adds an empty entry for each day without
  // tests and would raise the number.
  S.TestDays = static_cast<int>(DayTests.size());
  // Each day of the request gets a row, even without data. The isValid test ends the loop should
  // addDays run out of the valid range.
  for (QDate Day = Request.From; Day.isValid() && Day <= Request.To; Day = Day.addDays(1)) {
    TDayFigures D;
    D.Day = Day;
    const TPingSums &Sums = DayPing[Day];
    D.Cycles = Sums.Cycles();
    D.LostCycles = Sums.Lost;
    D.AvailabilityPercent = Sums.Availability();
    D.PingMean = Sums.Mean();
    // A downtime belongs wholly to the day it started on, also when it lasts past midnight.
    for (const TDowntimeFigures &Down : F.Downtimes)
      if (Down.Start.date() == Day) {
        ++D.DowntimeCount;
        D.DowntimeTotal += Down.Duration;
      }
    const std::vector<TTestSpeed> &Tests = DayTests[Day];
    D.Tests = static_cast<int>(Tests.size());
    // A day without tests has no median, so it stays empty and is not shown as a speed of 0.
    D.DownMedian = InterpolatedPercentile(SpeedsOf(Tests, &TTestSpeed::Down), 0.5);
    D.UpMedian = InterpolatedPercentile(SpeedsOf(Tests, &TTestSpeed::Up), 0.5);
    // Empty when no minimum is contracted for the download, 0 when one is and no test of the day
    // fell below it.
    D.DownBelowMin = CountAgainst(Request.Contract.Down, Tests, &TTestSpeed::Down).BelowMin;
    F.Days.push_back(D);
  }

  // By hour of day.
  TPingSums HourPing[24];
  std::vector<double> HourDown[24];
  for (const TPingItem *Item : Pings)
    if (Item->Hour >= 0 && Item->Hour < 24)
      HourPing[Item->Hour].Add(*Item);
  for (const TTestSpeed &T : F.Tests)
    HourDown[T.Moment.time().hour()].push_back(T.Down);
  // All 24 rows are written, so the index in Hours equals the hour; those without pings or tests
  // carry empty values and a test count of 0.
  for (int Hour = 0; Hour < 24; ++Hour)
    F.Hours.push_back({Hour, HourPing[Hour].Mean(), HourPing[Hour].Loss(),
                       InterpolatedPercentile(HourDown[Hour], 0.5),
                       static_cast<int>(HourDown[Hour].size())});
  return F;
}
