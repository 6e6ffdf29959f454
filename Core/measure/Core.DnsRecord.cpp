/*
 * Collects resolver answers in memory by day, hour and resolver, merges them into DNS_PROBE and
 * reads them back as figures. Write folds each held hour into the row already stored and then
 * replaces that row; ReadDnsPeriod sums the rows of a day range twice, per resolver and per day,
 * and takes the percentiles from the merged histograms. The answered count is read from the
 * histogram too, so the ANSWERED column is not needed there.
 */
#include "Core.DnsRecord.h"

#include <cmath>

namespace {

const char *const ReadHourSQL = "SELECT FAILED, HISTOGRAM FROM DNS_PROBE WHERE DAY = :DAY AND "
                                "HOUR = :HOUR AND RESOLVER = :RESOLVER";
const char *const WriteHourSQL =
    "INSERT OR REPLACE INTO DNS_PROBE (DAY, HOUR, RESOLVER, ANSWERED, FAILED, HISTOGRAM) "
    "VALUES (:DAY, :HOUR, :RESOLVER, :ANSWERED, :FAILED, :HISTOGRAM)";
// In the order of the primary key: by day, then hour, then resolver.
const char *const ReadPeriodSQL = "SELECT DAY, RESOLVER, FAILED, HISTOGRAM FROM DNS_PROBE "
                                  "WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";

// Sums of one resolver, over a period or a day.
struct TSum {
  TLatencyHistogram Histogram;
  uint64_t Failed = 0;
};

TDnsFigures FiguresOf(TDateTime Day, const std::string &Resolver, const TSum &Sum) {
  TDnsFigures Figures{Day, Resolver, Sum.Histogram.Count(), Sum.Failed};
  // Values is filled in the order of Ranks, so both arrays must keep the same positions.
  static constexpr double Ranks[] = {50, 95};
  uint32_t Values[2] = {0, 0};
  Sum.Histogram.Percentiles(Ranks, Values);
  Figures.P50 = Values[0];
  Figures.P95 = Values[1];
  return Figures;
}

} // namespace

void TDnsRecorder::Record(TDateTime Time, const std::vector<TDnsAnswer> &Answers) {
  // The whole part of Time is the day: 46023.75 falls under day 46023.
  const int Day = static_cast<int>(std::floor(Time));
  const int Hour = DecodeDateTime(Time).Hour;
  for (const TDnsAnswer &Answer : Answers)
    FHeld.Add({Day, Hour, Answer.Resolver}, Answer.Answered, Answer.RoundTrip);
}

void TDnsRecorder::Write(TSQLiteDB &Db) const {
  for (const auto &[Key, Held] : FHeld.Held()) {
    auto BindKey = [&Db, &Key] {
      Db.SetParamByNameAsDate("DAY", std::get<0>(Key));
      Db.SetParamByNameAsInt("HOUR", std::get<1>(Key));
      Db.SetParamByNameAsString("RESOLVER", std::get<2>(Key));
    };
    // The insert replaces the whole row, so writing Held alone would lose what an earlier Write
    // stored for the same hour.
    const auto Merged = WithStoredRow(Db, ReadHourSQL, BindKey, Held);
    TSQLiteQuery Query(Db, WriteHourSQL);
    // Parameters belong to the statement just opened, so the key is bound again.
    BindKey();
    Db.SetParamByNameAsInt64("ANSWERED", static_cast<int64_t>(Merged.Histogram.Count()));
    Db.SetParamByNameAsInt64("FAILED", static_cast<int64_t>(Merged.Missed));
    Db.SetParamByNameAsBlob("HISTOGRAM", Merged.Histogram.Encode());
    Db.Exec();
    Query.Free();
  }
}

void TDnsRecorder::Absorb(TDnsRecorder &Later) {
  FHeld.Absorb(Later.FHeld);
}

TDnsPeriod ReadDnsPeriod(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi) {
  std::map<std::string, TSum> Resolvers;
  std::map<std::pair<TDateTime, std::string>, TSum> Days;
  TSQLiteQuery Query(Db, ReadPeriodSQL);
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  while (Db.Next()) {
    const TDateTime Day = Db.GetFieldAsDate(0);
    const std::string Resolver(Db.GetFieldAsBlobView(1));
    const auto Failed = static_cast<uint64_t>(Db.GetFieldAsInt64(2));
    TSum &Whole = Resolvers[Resolver];
    TSum &OfDay = Days[{Day, Resolver}];
    Whole.Failed += Failed;
    OfDay.Failed += Failed;
    // Decoded once for the resolver's period and its day.
    TLatencyHistogram::MergeBlob(Db.GetFieldAsBlobView(3), Whole.Histogram, &OfDay.Histogram);
  }
  Query.Free();
  TDnsPeriod Period;
  // A sum over the period belongs to no single day, hence Day 0.
  for (const auto &[Resolver, Sum] : Resolvers)
    Period.Resolvers.push_back(FiguresOf(0, Resolver, Sum));
  for (const auto &[Key, Sum] : Days)
    Period.Days.push_back(FiguresOf(Key.first, Key.second, Sum));
  return Period;
}
