/*
 * Checks the arithmetic that turns latency samples into a grade, a round-trips-per-minute figure
 * and percentiles. The grade table has values on both sides of each limit, such as 29.9 and 30, so
 * a limit that moves or stops being inclusive fails here. No database, network or clock takes
 * part.
 */
#include "Core.Responsiveness.h"

#include <gtest/gtest.h>

namespace {

TEST(Responsiveness, GradeOfTheAddedLatency) {
  struct TCase {
    double AddedMs;
    const char *Grade;
  } Cases[] = {{0, "A+"}, {4.9, "A+"},  {5, "A"},   {29.9, "A"},  {30, "B"},  {59.9, "B"},
               {60, "C"}, {199.9, "C"}, {200, "D"}, {399.9, "D"}, {400, "F"}, {5000, "F"}};
  for (const TCase &Case : Cases)
    EXPECT_EQ(LatencyGrade(Case.AddedMs), Case.Grade) << "added " << Case.AddedMs << " ms";
}

TEST(Responsiveness, RoundTripsPerMinute) {
  struct TCase {
    const char *Name;
    std::vector<double> Echoes, Connection;
    int Rpm;
  } Cases[] = {
      {"nothing sampled", {}, {}, 0},
      {"echoes only", {100, 100, 100}, {}, 600},
      {"connection only", {}, {50, 50}, 1200},
      // (100 + 300) / 2 = 200 ms
      {"both kinds averaged", {100, 100}, {300, 300}, 300},
      // 20 samples: the highest (5 %) is dropped, the mean of 19 × 40 ms remains
      {"highest 5 % trimmed",
       {40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 4000},
       {},
       1500},
      {"sub-millisecond", {0.5}, {}, 120000},
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(ResponsivenessRpm(Case.Echoes, Case.Connection), Case.Rpm) << Case.Name;
}

TEST(Responsiveness, PercentilesByNearestRank) {
  std::vector<double> Values;
  // Filled from 100 down to 10, so the ranks fit only if the values are sorted first: of ten, the
  // 5th is 50 and the 9th is 90.
  for (int I = 10; I >= 1; --I)
    Values.push_back(I * 10.0);
  TLatencySpread S = Spread(Values);
  EXPECT_EQ(S.Samples, 10);
  EXPECT_EQ(S.P50, 50);
  EXPECT_EQ(S.P90, 90);
  EXPECT_EQ(Spread({}).P90, 0);
  EXPECT_EQ(Percentile({7}, 0.9), 7);
}

TEST(Responsiveness, GradeOfAMeasurementUsesTheWorseDirection) {
  TResponsiveness Value;
  EXPECT_EQ(LatencyGrade(Value), "");
  Value.Idle = 20;
  Value.Download.Icmp = {30, 25, 40}; // adds 20 ms
  Value.Upload.Icmp = {30, 180, 450}; // adds 430 ms
  Value.Upload.Tcp = {30, 10, 15};    // the echoes decide where there are any
  EXPECT_EQ(LatencyGrade(Value), "F");
  Value.Upload.Icmp = {};
  EXPECT_EQ(LatencyGrade(Value), "A"); // 40 - 20 against 15 - 20
  // 30 download echoes and 30 upload TCP samples; the cleared upload echoes add nothing.
  EXPECT_EQ(Value.LoadedSamples(), 60);
  // Without an idle figure there is no added latency to grade.
  Value.Idle.reset();
  EXPECT_EQ(LatencyGrade(Value), "");
}

} // namespace
