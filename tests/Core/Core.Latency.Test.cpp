/*
 * Checks a latency histogram against plain sorted lists of the same values, then checks a recorder
 * that keeps such histograms per hour in a real database. The histogram tests build their input
 * from literal values or seeded random draws and compare counts, maxima, percentiles and encoded
 * blobs with what the values themselves give. The recorder test feeds cycles of echoes, writes
 * them to the database in two rounds and reads the series back per scope. Recording, writing
 * inside a transaction and then marking as written happen in that order.
 */
#include "Core.Latency.h"

#include "Core.DB.h"
#include "Core.Types.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

TLatencyHistogram HistogramOf(const std::vector<uint32_t> &Values) {
  TLatencyHistogram Histogram;
  for (uint32_t Value : Values)
    Histogram.Add(Value);
  return Histogram;
}

// Nearest rank over the values themselves: what the histogram must approximate.
uint32_t TruePercentile(std::vector<uint32_t> Values, double P) {
  std::sort(Values.begin(), Values.end());
  // The rank counts from 1: for {49, 51}, p50 gives ceil(0.5 * 2) = 1 and so 49, while p75 gives
  // ceil(1.5) = 2 and so 51. The lower bound of 1 keeps Rank - 1 from wrapping at P = 0. Values
  // must not be empty, since the first element is read even then.
  auto Rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(P / 100.0 * Values.size())));
  return Values[Rank - 1];
}

// Up to a truth of 20 the allowance is 1; above that 5 percent takes over, so 400 allows 20. The
// subtraction is done in double because an unsigned 10 - 11 would wrap to a huge number.
bool WithinBucketError(uint32_t Estimate, uint32_t Truth) {
  const double Allowed = std::max(1.0, 0.05 * Truth);
  return std::abs(static_cast<double>(Estimate) - Truth) <= Allowed;
}

// Both bounds are inclusive. The fixed seed makes a failing case repeatable with the same standard
// library.
std::vector<uint32_t> Uniform(uint32_t Low, uint32_t High, int Count, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::uniform_int_distribution<uint32_t> Pick(Low, High);
  std::vector<uint32_t> Values;
  for (int I = 0; I < Count; ++I)
    Values.push_back(Pick(Random));
  return Values;
}

TEST(LatencyHistogram, EncodingRoundTripsAndKeepsTheLargestValue) {
  struct TCase {
    const char *Name;
    std::vector<uint32_t> Values;
    size_t MaxBytes; // the blob stays small
  } Cases[] = {
      {"empty", {}, 2},
      {"zero", {0}, 4},
      {"exact range", {1, 2, 3, 3, 49}, 12},
      {"wide buckets", {50, 51, 52, 300, 999, 1000}, 20},
      {"largest value", {UINT32_MAX, 0, 60000, 59999}, 20},
      {"an hour of one target", Uniform(10, 30, 360, 1), 50},
      {"an hour with spikes",
       [] {
         // 354 quiet values and 6 spikes make 360, the same count as the hour without spikes, so
         // the two size limits can be compared.
         auto Values = Uniform(10, 30, 354, 2);
         Values.insert(Values.end(), 6, 200);
         return Values;
       }(),
       52},
  };
  for (const TCase &Case : Cases) {
    const TLatencyHistogram Histogram = HistogramOf(Case.Values);
    const std::string Blob = Histogram.Encode();
    EXPECT_LE(Blob.size(), Case.MaxBytes) << Case.Name;
    const TLatencyHistogram Back = TLatencyHistogram::Decode(Blob);
    EXPECT_EQ(Back, Histogram) << Case.Name;
    EXPECT_EQ(Back.Count(), Case.Values.size()) << Case.Name;
    // An empty histogram reports 0 as its largest value; max_element would return the end iterator
    // there, which must not be dereferenced.
    const uint32_t Max =
        Case.Values.empty() ? 0 : *std::max_element(Case.Values.begin(), Case.Values.end());
    EXPECT_EQ(Back.Max(), Max) << Case.Name;
    // The 100th percentile has to be the exact largest value, not an estimate from its bucket,
    // even for UINT32_MAX.
    EXPECT_EQ(Back.Percentile(100), Max) << Case.Name;
  }
}

TEST(LatencyHistogram, MergedHoursEqualTheHistogramOfAllTheirValues) {
  struct TCase {
    const char *Name;
    std::vector<std::vector<uint32_t>> Hours;
  } Cases[] = {
      {"two quiet hours", {Uniform(10, 30, 360, 3), Uniform(12, 25, 360, 4)}},
      {"a quiet and a bad hour", {Uniform(10, 30, 360, 5), Uniform(100, 900, 360, 6)}},
      {"with an empty hour", {{}, Uniform(1, 2000, 100, 7), {70000}}},
  };
  for (const TCase &Case : Cases) {
    TLatencyHistogram Merged;
    std::vector<uint32_t> All;
    for (const auto &Hour : Case.Hours) {
      // Through the blob, as hours are merged when they are read back.
      Merged.Merge(TLatencyHistogram::Decode(HistogramOf(Hour).Encode()));
      All.insert(All.end(), Hour.begin(), Hour.end());
    }
    EXPECT_EQ(Merged, HistogramOf(All)) << Case.Name;
    // Equal histograms must also encode to the same bytes, whether they were built by merging or
    // by adding values one at a time.
    EXPECT_EQ(Merged.Encode(), HistogramOf(All).Encode()) << Case.Name;
  }
}

TEST(LatencyHistogram, PercentilesAreWithinOneMillisecondOrFivePercent) {
  struct TCase {
    const char *Name;
    std::vector<uint32_t> Values;
  } Cases[] = {
      {"uniform 10 to 30 ms", Uniform(10, 30, 1000, 8)},
      {"uniform 40 to 400 ms", Uniform(40, 400, 1000, 9)},
      {"up to the time-out", Uniform(0, 1000, 5000, 10)},
      {"beyond the time-out", Uniform(900, 59999, 1000, 11)},
      {"two values", {49, 51}},
  };
  const double Ranks[] = {1, 10, 25, 50, 75, 90, 95, 99, 100};
  for (const TCase &Case : Cases) {
    const TLatencyHistogram Histogram = HistogramOf(Case.Values);
    uint32_t AllAtOnce[std::size(Ranks)];
    // One call fills a result per rank, in the order of Ranks; the loop below holds each against
    // the single-rank call.
    Histogram.Percentiles(Ranks, AllAtOnce);
    for (size_t K = 0; K < std::size(Ranks); ++K) {
      const double P = Ranks[K];
      const uint32_t Truth = TruePercentile(Case.Values, P);
      EXPECT_TRUE(WithinBucketError(Histogram.Percentile(P), Truth))
          << Case.Name << " p" << P << ": " << Histogram.Percentile(P) << " for " << Truth;
      EXPECT_EQ(AllAtOnce[K], Histogram.Percentile(P)) << Case.Name << " p" << P;
    }
  }
  uint32_t OfNothing[std::size(Ranks)];
  TLatencyHistogram().Percentiles(Ranks, OfNothing);
  // With no values, each of the nine ranks must yield 0. The output array starts uninitialised, so
  // the call has to write every element.
  EXPECT_EQ(std::count(std::begin(OfNothing), std::end(OfNothing), 0u), std::ssize(Ranks));
  // Every bucket's middle is within the error of every value it holds.
  for (int Bucket = 0; Bucket + 1 < TLatencyHistogram::BucketCount; ++Bucket) {
    // The loop condition leaves out the last bucket, so its bounds are not checked here.
    const uint32_t Low = TLatencyHistogram::BucketLow(Bucket);
    const uint32_t High = TLatencyHistogram::BucketHigh(Bucket);
    ASSERT_EQ(TLatencyHistogram::BucketOf(Low), Bucket);
    ASSERT_EQ(TLatencyHistogram::BucketOf(High), Bucket);
    // Of two values, p1 takes rank ceil(0.01 * 2) = 1, the lower one, so the result is the
    // bucket's estimate rather than the stored maximum.
    const uint32_t Middle = HistogramOf({Low, High}).Percentile(1);
    EXPECT_TRUE(WithinBucketError(Middle, Low) && WithinBucketError(Middle, High))
        << "bucket " << Low << " to " << High;
  }
}

TEST(LatencyHistogram, BlobsThatAreNotHistogramsAreRefused) {
  // The lengths are given explicitly because a string built from a bare literal would end at its
  // first zero byte.
  const std::string Cases[] = {
      std::string(),                          // nothing
      std::string("\x02\x00", 2),             // unknown format
      std::string("\x01\x80", 2),             // largest value cut off
      std::string("\x01\x05\x03", 3),         // a bucket without its count
      std::string("\x01\x05\xff\x7f\x01", 5), // a bucket far past the last
  };
  for (const std::string &Blob : Cases)
    EXPECT_THROW(TLatencyHistogram::Decode(Blob), std::invalid_argument)
        << testing::PrintToString(Blob);
}

// The recorder against a real database: hours merge with what is stored, and series
// merge targets per family and for all.
TEST(LatencyRecorder, HoursMergeIntoTheirRowsAndSeriesMergeTargets) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  // Targets and families are matched by position, and the echoes of a cycle follow the same order.
  TLatencyRecorder Recorder({"192.0.2.1", "192.0.2.2", "2001:db8::1"},
                            {AF_INET, AF_INET, AF_INET6});
  const TDateTime Nine = EncodeDateTime({2026, 12, 14, 9, 10, 0, 0});
  const TDateTime Ten = EncodeDateTime({2026, 12, 14, 10, 0, 5, 0});
  auto Cycle = [&](TDateTime Time, std::vector<TEchoResult> Echoes) {
    Recorder.Record(Time, Echoes);
  };
  // The lock covers both the transaction and the call to Written, which comes last because it
  // tells the recorder that its pending hours are stored.
  auto Store = [&] {
    TLockGuard<TSQLiteDBEx> Guard(Db);
    RunInTransaction(Db, [&] { Recorder.Write(Db); });
    Recorder.Written();
  };
  // The third flag tells a lost echo from an answered one; a default-constructed result counts as
  // neither.
  const TEchoResult Lost{true, true, false, 0};
  Cycle(Nine, {{true, true, true, 10}, {true, true, true, 20}, {true, true, true, 40}});
  Store();
  // The second write of the hour merges with the stored row.
  Cycle(Nine, {{true, true, true, 12}, Lost, {true, true, true, 45}});
  Cycle(Ten, {{true, true, true, 11}, {true, true, true, 21}, {}}); // IPv6 not tried: no loss
  Store();
  EXPECT_FALSE(Recorder.Pending());

  // For all targets, hour 9 holds 10, 12, 20, 40 and 45 from both writes: p50 is rank ceil(2.5) =
  // 3, hence 20, with a maximum of 45 and one loss. IPv6 has no entry for hour 10, as nothing was
  // tried, and an unknown target gives an empty series.
  struct TCase {
    TLatencyScope Scope;
    const char *Target;
    std::string Expected; // per hour: hour answered lost p50 max
  } Cases[] = {
      {TLatencyScope::lsAll, "", "9 5 1 20 45;10 2 0 11 21;"},
      {TLatencyScope::lsIPv4, "", "9 3 1 12 20;10 2 0 11 21;"},
      {TLatencyScope::lsIPv6, "", "9 2 0 40 45;"},
      {TLatencyScope::lsTarget, "192.0.2.2", "9 1 1 20 20;10 1 0 21 21;"},
      {TLatencyScope::lsTarget, "192.0.2.9", ""},
  };
  for (const TCase &Case : Cases) {
    std::vector<TLatencyHour> Series;
    {
      TLockGuard<TSQLiteDBEx> Guard(Db);
      // Both times fall on the same date, so the range must include its last day to return
      // anything.
      Series = ReadLatencySeries(Db, DateOf(Nine), DateOf(Ten), Case.Scope, Case.Target);
    }
    std::string Text;
    for (const TLatencyHour &Hour : Series)
      Text += std::to_string(Hour.Hour) + " " + std::to_string(Hour.Answered) + " " +
              std::to_string(Hour.Lost) + " " + std::to_string(Hour.P50) + " " +
              std::to_string(Hour.Max) + ";";
    EXPECT_EQ(Text, Case.Expected) << static_cast<int>(Case.Scope) << " " << Case.Target;
  }
}

} // namespace
