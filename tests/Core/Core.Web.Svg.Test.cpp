// The charts of the agent's page: loss classes, the bands and the median line of the
// ping chart, gaps, and well-formed SVG (read by the xmllint tool).

#include "Core.Web.Svg.h"

#include "Common.IsoText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

struct TLossCase {
  uint64_t Answered, Lost;
  const char *Class;
};

TEST(WebSvg, LossClassesOfAnHour) {
  for (const TLossCase &Case :
       {TLossCase{360, 0, "q0"}, TLossCase{0, 0, "q0"}, TLossCase{999, 1, "q1"},
        TLossCase{99, 1, "q2"}, TLossCase{96, 4, "q2"}, TLossCase{95, 5, "q3"},
        TLossCase{0, 360, "q3"}})
    EXPECT_STREQ(LossClass(Case.Answered, Case.Lost), Case.Class)
        << Case.Answered << " answered, " << Case.Lost << " lost";
}

// The d attribute of the path of Class.
std::string PathOf(const std::string &Svg, const std::string &Class) {
  std::smatch Match;
  if (!std::regex_search(Svg, Match, std::regex("<path class=\"" + Class + "\" d=\"([^\"]*)\"")))
    return "(none)";
  return Match[1];
}

size_t CountOf(const std::string &Text, char C) {
  return size_t(std::count(Text.begin(), Text.end(), C));
}

TEST(WebSvg, PingBandsByLossAndAMedianBrokenWhereNothingAnswered) {
  const TDateTime Day = MakeDate(2026, 11, 30);
  std::vector<TLatencyHour> Hours;
  for (int Hour = 0; Hour < 24; ++Hour) {
    TLatencyHour Value{Day, Hour, 360, 0, 10, 12, 14, 16, 20, 25, 30, 40};
    if (Hour == 5)
      Value.Answered = 0, Value.Lost = 360; // down: a full-height bar, no median
    if (Hour == 20)
      Value.Lost = 2; // a little loss
    if (Hour == 21)
      Value.P90 = 100000; // a wild tail sets the axis, clamped to it
    Hours.push_back(Value);
  }
  const std::string Svg = PingChartSvg(Hours, {Day, 1}, "c", "Ping <desc> & more");
  std::string Output;
  ASSERT_EQ(RunProgram({"xmllint", "--noout", "-"}, &Output, Svg), 0) << Output;
  EXPECT_NE(Svg.find("<desc id=\"c-d\">Ping &lt;desc&gt; &amp; more</desc>"), std::string::npos);
  // One rectangle per hour, in the band of its loss class.
  EXPECT_EQ(CountOf(PathOf(Svg, "b80 q0"), 'M'), 22u);
  EXPECT_EQ(CountOf(PathOf(Svg, "b50 q0"), 'M'), 22u);
  EXPECT_EQ(CountOf(PathOf(Svg, "b80 q1"), 'M'), 1u);
  EXPECT_EQ(CountOf(PathOf(Svg, "b80 q3"), 'M'), 1u);
  EXPECT_EQ(PathOf(Svg, "b50 q3"), "");
  // The hour that nothing answered is as high as the plot (from its top at 26 to 192).
  EXPECT_NE(PathOf(Svg, "b80 q3").find("v166"), std::string::npos) << PathOf(Svg, "b80 q3");
  // The median: hours 0-4 and 6-23, two strokes of 5 and 18 points.
  const std::string Median = PathOf(Svg, "med");
  EXPECT_EQ(CountOf(Median, 'M'), 2u) << Median;
  EXPECT_EQ(CountOf(Median, 'L'), 4u + 17u) << Median;
  EXPECT_EQ(PathOf(Svg, "outage"), "");
  // A down period from 06:00 for 90 minutes: a bar from x 182.5 of width 34.1 (546 units
  // for 24 hours), and a short one at least a unit wide.
  const std::string Downs =
      PingChartSvg(Hours, {Day, 1}, "c", "", {{Day, MakeTime(6, 0, 0), 5400}, {Day, 0.5, 1}});
  EXPECT_EQ(PathOf(Downs, "outage"), "M182.5 186h34.1v6h-34.1zM319 186h1v6h-1z");
  for (const char *Label : {">00:00<", ">21:00<"})
    EXPECT_NE(Svg.find(Label), std::string::npos) << Label;
}

TEST(WebSvg, SpeedAndLoadedLinesPauseAtLongGaps) {
  const TDateTime Day = MakeDate(2026, 11, 24);
  std::vector<TPeriodSpeed> Speeds;
  std::vector<TStoredResponsiveness> Loaded;
  for (double Hours : {0.5, 1.0, 1.5, 12.0, 12.5}) {
    Speeds.push_back({Day + Hours / 24, 30000000, 5000000, 37500000, 6000000});
    TResponsiveness Value;
    Value.Idle = 14;
    Value.Download.Icmp = {10, 20, 40};
    Loaded.push_back({Day + Hours / 24, Value});
  }
  const std::string Speed = SpeedChartSvg(Speeds, {Day, 7}, "s", "Speed");
  EXPECT_EQ(CountOf(PathOf(Speed, "down"), 'M'), 2u) << PathOf(Speed, "down");
  EXPECT_EQ(CountOf(PathOf(Speed, "up"), 'L'), 3u) << PathOf(Speed, "up");
  // A week is labelled by day.
  EXPECT_NE(Speed.find(">11-24<"), std::string::npos);
  EXPECT_NE(Speed.find(">11-30<"), std::string::npos);
  const std::string Latency = LoadedChartSvg(Loaded, {Day, 7}, "l", "Loaded");
  EXPECT_EQ(CountOf(PathOf(Latency, "loaded"), 'M'), 2u);
  EXPECT_EQ(CountOf(PathOf(Latency, "idle"), 'M'), 2u);
  const std::string Empty = SpeedChartSvg({}, {Day, 30}, "e", "None");
  EXPECT_NE(Empty.find("No data in this period"), std::string::npos);
  std::string Output;
  for (const std::string *Svg : {&Speed, &Latency, &Empty})
    EXPECT_EQ(RunProgram({"xmllint", "--noout", "-"}, &Output, *Svg), 0) << Output;
}

} // namespace
