/*
 * Collects echo round trips per hour and target, stores them in table LATENCY and reads them back
 * as percentiles. Record sorts a cycle's echoes into histograms in memory, Write folds these into
 * their rows, and Written drops them after the commit. The readers merge stored histograms,
 * because percentiles of separate hours cannot be combined, and compute figures once an hour, day
 * or target is complete. They close a group when the day or hour changes, so they depend on rows
 * arriving in that order.
 */
#include "Core.Latency.h"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace {

const char *const ReadHourSQL =
    "SELECT LOST, HISTOGRAM FROM LATENCY WHERE DAY = :DAY AND HOUR = :HOUR AND "
    "TARGET = :TARGET";
// REPLACE discards the old row whole, so the bound values must already include what was stored;
// Write reads the row first for that reason.
const char *const WriteHourSQL =
    "INSERT OR REPLACE INTO LATENCY (DAY, HOUR, TARGET, FAMILY, ANSWERED, LOST, HISTOGRAM) "
    "VALUES (:DAY, :HOUR, :TARGET, :FAMILY, :ANSWERED, :LOST, :HISTOGRAM)";

// The table keeps 4 or 6 because AF_INET6 has a different value on different platforms;
// ReadLatencyPeriod compares its scope with these numbers.
int FamilyNumber(int Family) {
  return Family == AF_INET6 ? 6 : 4;
}
} // namespace

// Write looks up both lists with one index, so Families needs an entry for every target.
TLatencyRecorder::TLatencyRecorder(std::vector<std::string> Targets, std::vector<int> Families)
    : FTargets(std::move(Targets)), FFamilies(std::move(Families)) {}

void TLatencyRecorder::Record(TDateTime Time, const std::vector<TEchoResult> &Echoes) {
  // The whole part of Time is the day. When local clocks go back, both passes of the repeated hour
  // share a key and are merged.
  const int Day = static_cast<int>(std::floor(Time));
  const int Hour = DecodeDateTime(Time).Hour;
  for (size_t Index = 0; Index < Echoes.size() && Index < FTargets.size(); ++Index) {
    if (Echoes[Index].Tried)
      FHeld.Add({Day, Hour, Index}, Echoes[Index].Answered, Echoes[Index].RoundTrip);
  }
}

void TLatencyRecorder::Write(TSQLiteDB &Db) {
  for (const auto &[Key, Held] : FHeld.Held()) {
    const size_t Index = std::get<2>(Key);
    auto BindKey = [&] {
      Db.SetParamByNameAsDate("DAY", std::get<0>(Key));
      Db.SetParamByNameAsInt("HOUR", std::get<1>(Key));
      Db.SetParamByNameAsString("TARGET", FTargets[Index]);
    };
    // Works on a copy, so FHeld stays as it was. With 2 lost stored and 3 held, the row becomes 5;
    // after a rollback it is 2 again and the next Write gives 5 once more. Without Written after a
    // commit, the next Write would make it 8.
    const auto Merged = WithStoredRow(Db, ReadHourSQL, BindKey, Held);
    TSQLiteQuery Query(Db, WriteHourSQL);
    // Bound a second time: the first binding served the SELECT inside WithStoredRow, and this
    // statement has parameters of its own.
    BindKey();
    Db.SetParamByNameAsInt("FAMILY", FamilyNumber(FFamilies[Index]));
    Db.SetParamByNameAsInt64("ANSWERED", static_cast<int64_t>(Merged.Histogram.Count()));
    Db.SetParamByNameAsInt64("LOST", static_cast<int64_t>(Merged.Missed));
    Db.SetParamByNameAsBlob("HISTOGRAM", Merged.Histogram.Encode());
    Db.Exec();
    Query.Free();
  }
}

// Clears everything held, including echoes recorded since Write, so no Record may come between the
// two.
void TLatencyRecorder::Written() {
  FHeld.Clear();
}

// Keys carry a target's index, not its address, so both recorders must list their targets in the
// same order.
void TLatencyRecorder::Absorb(TLatencyRecorder &Later) {
  FHeld.Absorb(Later.FHeld);
}

namespace {

// Leaves Day, Hour and Lost to the caller. Ranks must stay ascending for Percentiles and in step
// with the fields tied below; an empty histogram gives zeros.
void FillPercentiles(TLatencyHour &Hour, const TLatencyHistogram &Merged) {
  Hour.Answered = Merged.Count();
  static constexpr double Ranks[] = {10, 25, 50, 75, 90, 95, 99};
  uint32_t Values[std::size(Ranks)];
  Merged.Percentiles(Ranks, Values);
  std::tie(Hour.P10, Hour.P25, Hour.P50, Hour.P75, Hour.P90, Hour.P95, Hour.P99) =
      std::tuple(Values[0], Values[1], Values[2], Values[3], Values[4], Values[5], Values[6]);
  Hour.Max = Merged.Max();
}

} // namespace

TLatencyPeriod ReadLatencyPeriod(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi,
                                 TLatencyScope Scope, const std::string &Target) {
  TLatencyPeriod Period;
  TLatencyHistogram Hour;
  std::vector<TLatencyHistogram> PerTarget;
  // Runs before each new hour is appended and once after the loop; without that last call the
  // final hour would keep zero percentiles.
  auto CloseHour = [&] {
    if (Period.Series.empty())
      return;
    FillPercentiles(Period.Series.back(), Hour);
    Hour.Clear();
  };
  // In the order of the primary key: no sorting of the month's rows.
  TSQLiteQuery Query(Db, "SELECT DAY, HOUR, TARGET, FAMILY, LOST, HISTOGRAM FROM LATENCY "
                         "WHERE DAY BETWEEN :DATE_LO AND :DATE_HI");
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  std::string DayText; // the rows come by day: each day's text is parsed once
  TDateTime Day = 0;
  while (Db.Next()) {
    const std::string_view Name = Db.GetFieldAsBlobView(2);
    const int Family = Db.GetFieldAsInt(3);
    const auto Lost = static_cast<uint64_t>(Db.GetFieldAsInt64(4));
    const std::string_view Blob = Db.GetFieldAsBlobView(5);
    size_t Index = 0;
    while (Index < Period.Targets.size() && Period.Targets[Index].Target != Name)
      ++Index;
    if (Index == Period.Targets.size()) {
      Period.Targets.push_back({std::string(Name), Family, {}});
      PerTarget.emplace_back();
    }
    // Counted before the scope is checked, so the target list covers every target of the period
    // even when the series shows just one.
    Period.Targets[Index].Values.Lost += Lost;
    const bool InScope = Scope == TLatencyScope::lsAll ||
                         (Scope == TLatencyScope::lsIPv4 && Family == 4) ||
                         (Scope == TLatencyScope::lsIPv6 && Family == 6) ||
                         (Scope == TLatencyScope::lsTarget && Name == Target);
    // A row out of scope opens no hour: one that holds only such rows is absent from Series.
    if (!InScope) {
      TLatencyHistogram::MergeBlob(Blob, PerTarget[Index], nullptr);
      continue;
    }
    if (Db.GetFieldAsBlobView(0) != DayText) {
      DayText = Db.GetFieldAsBlobView(0);
      Day = Db.GetFieldAsDate(0);
    }
    const int HourOfDay = Db.GetFieldAsInt(1);
    // Rows for 13h A, 13h B and 14h A give two entries: the second row joins the first, and the
    // third closes 13h before opening 14h.
    if (Period.Series.empty() || Period.Series.back().Day != Day ||
        Period.Series.back().Hour != HourOfDay) {
      CloseHour();
      Period.Series.push_back({Day, HourOfDay});
    }
    Period.Series.back().Lost += Lost;
    // Decoded once for the row's target and its hour.
    TLatencyHistogram::MergeBlob(Blob, PerTarget[Index], &Hour);
  }
  CloseHour();
  Query.Free();
  // Must come before the sort, which reorders Targets but not PerTarget and so ends their shared
  // indexing.
  for (size_t Index = 0; Index < Period.Targets.size(); ++Index)
    FillPercentiles(Period.Targets[Index].Values, PerTarget[Index]);
  // IPv4 first, then by address text.
  std::sort(Period.Targets.begin(), Period.Targets.end(),
            [](const TLatencyTarget &A, const TLatencyTarget &B) {
              return std::tie(A.Family, A.Target) < std::tie(B.Family, B.Target);
            });
  return Period;
}

std::vector<TLatencyHour> ReadLatencySeries(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi,
                                            TLatencyScope Scope, const std::string &Target) {
  return ReadLatencyPeriod(Db, DateLo, DateHi, Scope, Target).Series;
}

std::vector<TLatencyHour> ReadLatencyDays(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi) {
  std::vector<TLatencyHour> Days;
  TLatencyHistogram Merged;
  auto CloseDay = [&] {
    if (!Days.empty())
      FillPercentiles(Days.back(), Merged);
    Merged.Clear();
  };
  TSQLiteQuery Query(Db, "SELECT DAY, LOST, HISTOGRAM FROM LATENCY WHERE DAY BETWEEN :DATE_LO "
                         "AND :DATE_HI");
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  std::string DayText;
  while (Db.Next()) {
    if (Days.empty() || Db.GetFieldAsBlobView(0) != DayText) {
      // Has to precede push_back, since CloseDay fills Days.back(), which must still be the day
      // that Merged belongs to. Days without rows get no entry.
      CloseDay();
      DayText = Db.GetFieldAsBlobView(0);
      Days.push_back({Db.GetFieldAsDate(0), 0});
    }
    Days.back().Lost += static_cast<uint64_t>(Db.GetFieldAsInt64(1));
    // A blob that cannot be decoded throws out of the reader, so the caller gets no partial
    // result.
    Merged.MergeBlob(Db.GetFieldAsBlobView(2));
  }
  CloseDay();
  Query.Free();
  return Days;
}
