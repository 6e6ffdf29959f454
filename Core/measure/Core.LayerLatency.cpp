/*
 * Collects the echoes sent to the path's layers into hourly histograms, stores them in
 * LAYER_LATENCY and reads them back as figures. Record adds an echo to FHeld under its day, hour,
 * layer, family and address; Write merges each held entry with the row already stored for that key
 * and puts the sum back. ReadLayerPeriod takes the rows of a range of days and sums each one
 * twice, for the whole period and for its day, before Figures turns the sums into counts and
 * percentiles.
 */
#include "Core.LayerLatency.h"

#include <cmath>

namespace {

const char *const ReadHourSQL =
    "SELECT LOST, HISTOGRAM FROM LAYER_LATENCY WHERE DAY = :DAY AND HOUR = :HOUR AND "
    "LAYER = :LAYER AND FAMILY = :FAMILY AND ADDRESS = :ADDRESS";
// The row is replaced as a whole, so the bound values have to be totals that already contain the
// stored ones.
const char *const WriteHourSQL =
    "INSERT OR REPLACE INTO LAYER_LATENCY (DAY, HOUR, LAYER, FAMILY, ADDRESS, ANSWERED, LOST, "
    "HISTOGRAM) VALUES (:DAY, :HOUR, :LAYER, :FAMILY, :ADDRESS, :ANSWERED, :LOST, :HISTOGRAM)";
// ReadLayerPeriod fetches these columns by position, 0 to 6; a change of their order has to be
// made there too.
const char *const ReadPeriodSQL =
    "SELECT DAY, LAYER, FAMILY, ADDRESS, ANSWERED, LOST, HISTOGRAM FROM LAYER_LATENCY "
    "WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";

// The parameters after Db follow the order of the key tuple of FHeld, because Write unpacks that
// tuple straight into this call.
void BindKey(TSQLiteDB &Db, int Day, int Hour, const std::string &Layer, int Family,
             const std::string &Address) {
  Db.SetParamByNameAsDate("DAY", Day);
  Db.SetParamByNameAsInt("HOUR", Hour);
  Db.SetParamByNameAsString("LAYER", Layer);
  Db.SetParamByNameAsInt("FAMILY", Family);
  Db.SetParamByNameAsString("ADDRESS", Address);
}

// A layer's sums while a period is read.
struct TSums {
  TLatencyHistogram Histogram;
  uint64_t Lost = 0;
  std::map<std::string, uint64_t> AnsweredBy; // per address
};

TLayerFigures Figures(TDateTime Day, int Family, const std::string &Layer, const TSums &Sums) {
  TLayerFigures Figures{Day, Family, Layer, {}, Sums.Histogram.Count(), Sums.Lost};
  // The strict comparison lets the first address in string order win a tie: with answers A 5, B 9,
  // C 9 the result is B. The test for an empty address accepts the first entry even with 0
  // answers, so a layer that only lost echoes still names one.
  uint64_t Most = 0;
  for (const auto &[Address, Answered] : Sums.AnsweredBy)
    if (Figures.Address.empty() || Answered > Most) {
      Figures.Address = Address;
      Most = Answered;
    }
  Figures.P50 = Sums.Histogram.Percentile(50);
  Figures.P95 = Sums.Histogram.Percentile(95);
  return Figures;
}

} // namespace

void TLayerLatencyRecorder::Record(TDateTime Time, TPathLayer Layer, int Family,
                                   const std::string &Address, const TEchoResult &Echo) {
  if (!Echo.Tried)
    return;
  FHeld.Add({static_cast<int>(std::floor(Time)), DecodeDateTime(Time).Hour, PathLayerKey(Layer),
             Family, Address},
            Echo.Answered, Echo.RoundTrip);
}

void TLayerLatencyRecorder::Write(TSQLiteDB &Db) {
  for (const auto &[Key, Held] : FHeld.Held()) {
    // The same key is bound twice, for the SELECT that fetches the stored row and for the INSERT
    // below.
    auto Bind = [&Db, &Key] {
      std::apply([&Db](const auto &...Part) { BindKey(Db, Part...); }, Key);
    };
    const auto Merged = WithStoredRow(Db, ReadHourSQL, Bind, Held);
    // Parameters are set through Db and not through Query, so the INSERT has to be open before
    // Bind runs.
    TSQLiteQuery Query(Db, WriteHourSQL);
    Bind();
    Db.SetParamByNameAsInt64("ANSWERED", static_cast<int64_t>(Merged.Histogram.Count()));
    Db.SetParamByNameAsInt64("LOST", static_cast<int64_t>(Merged.Missed));
    Db.SetParamByNameAsBlob("HISTOGRAM", Merged.Histogram.Encode());
    Db.Exec();
    Query.Free();
  }
}

void TLayerLatencyRecorder::Absorb(TLayerLatencyRecorder &Later) {
  FHeld.Absorb(Later.FHeld);
}

TLayerPeriod ReadLayerPeriod(TSQLiteDB &Db, TDateTime DateLo, TDateTime DateHi) {
  // (family, layer): IPv4 first, "gateway" before "provider".
  using TLayerKey = std::pair<int, std::string>;
  std::map<TLayerKey, TSums> Whole;
  // The day leads the key, so walking the map gives the order by day, then family, then layer.
  std::map<std::tuple<int, int, std::string>, TSums> ByDay;
  TSQLiteQuery Query(Db, ReadPeriodSQL);
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  while (Db.Next()) {
    const int Day = static_cast<int>(std::floor(Db.GetFieldAsDate(0)));
    const std::string Layer = Db.GetFieldAsString(1);
    const int Family = Db.GetFieldAsInt(2);
    const std::string Address = Db.GetFieldAsString(3);
    const auto Answered = static_cast<uint64_t>(Db.GetFieldAsInt64(4));
    const auto Lost = static_cast<uint64_t>(Db.GetFieldAsInt64(5));
    TSums &Period = Whole[{Family, Layer}];
    TSums &OfDay = ByDay[{Day, Family, Layer}];
    // One pass over the blob feeds both sums.
    TLatencyHistogram::MergeBlob(Db.GetFieldAsBlobView(6), Period.Histogram, &OfDay.Histogram);
    Period.Lost += Lost;
    OfDay.Lost += Lost;
    Period.AnsweredBy[Address] += Answered;
    OfDay.AnsweredBy[Address] += Answered;
  }
  Query.Free();
  TLayerPeriod Result;
  for (const auto &[Key, Sums] : Whole)
    Result.Layers.push_back(Figures(0, Key.first, Key.second, Sums));
  for (const auto &[Key, Sums] : ByDay)
    Result.Days.push_back(Figures(std::get<0>(Key), std::get<1>(Key), std::get<2>(Key), Sums));
  return Result;
}
