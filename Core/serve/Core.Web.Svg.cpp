/*
 * Builds each chart as one growing string of SVG. A chart function opens the image with its title
 * and description, finds the highest value, derives the value axis from it, writes grid and
 * labels, then adds its shapes through the same two axes; Finish closes the image and moves the
 * string out, so it comes last. Later elements are painted over earlier ones, which makes the
 * order of the calls the stacking order. A path must be opened before points go in and ended
 * before another element starts. Times become hours since the start of the span, and those become
 * x.
 */
#include "Core.Web.Svg.h"

#include "Common.IsoText.h"
#include "Core.Web.Html.h"

#include <algorithm>
#include <cmath>

namespace {

// The chart's user space: a 600 x 220 view box, the plot inside the margins.
constexpr double ViewWidth = 600, ViewHeight = 220;
// SVG's y grows downwards, so PlotBottom is the larger number. The plot is 546 units wide and 166
// high.
constexpr double PlotLeft = 46, PlotRight = 592, PlotTop = 26, PlotBottom = 192;

// A coordinate with at most one decimal ("12", "12.5"), the shortest text for it.
void AppendNumber(std::string &Out, double Value) {
  // Rounding to whole tenths comes before the sign test, so -0.04 gives "0" and not "-0"; 12.46
  // becomes 125 tenths and is written "12.5".
  long Tenths = std::lround(Value * 10);
  if (Tenths < 0) {
    Out += '-';
    Tenths = -Tenths;
  }
  Out += std::to_string(Tenths / 10);
  if (Tenths % 10 != 0) {
    Out += '.';
    Out += char('0' + Tenths % 10);
  }
}

// The top of the value axis and the distance of its grid lines: 1, 2 or 5 times a
// power of ten, four or five lines up to Max.
struct TValueAxis {
  double Top = 10;
  double Step = 2;
  explicit TValueAxis(double Max) {
    // Written as a negation so that NaN is caught too. The defaults then stay, which keeps Top
    // above zero for the division in Y.
    if (!(Max > 0))
      return;
    // For Max 105, Max / 4 is 26.25 and Unit starts at 10. Five steps of 10 or 20 reach only 50 or
    // 100, five of 50 reach 250, so Step is 50 and Top 150. The factor 10 is enough in the end,
    // because Unit * 10 is more than Max / 4.
    double Unit = std::pow(10.0, std::floor(std::log10(Max / 4)));
    for (double Times : {1.0, 2.0, 5.0, 10.0})
      if (Unit * Times * 5 >= Max) {
        Unit *= Times;
        break;
      }
    Step = Unit;
    Top = std::ceil(Max / Step) * Step;
  }
  double Y(double Value) const {
    const double Clamped = std::clamp(Value, 0.0, Top);
    return PlotBottom - Clamped / Top * (PlotBottom - PlotTop);
  }
};

// Hours since the start of the span to x.
struct TTimeAxis {
  TChartSpan Span;
  double Hours() const { return Span.Days * 24.0; }
  // Hours outside the span land on the nearest edge of the plot. Days must be at least 1, or this
  // divides by zero.
  double X(double HoursIn) const {
    return PlotLeft + std::clamp(HoursIn, 0.0, Hours()) / Hours() * (PlotRight - PlotLeft);
  }
  double HoursOf(TDateTime Time) const { return (Time - Span.DateLo) * 24; }
  double HourWidth() const { return (PlotRight - PlotLeft) / Hours(); }
};

class TChartWriter {
public:
  TChartWriter(const std::string &Id, const char *Title, const std::string &Desc) {
    FOut.reserve(16384);
    FOut += "<svg class=\"chart\" viewBox=\"0 0 ";
    AppendNumber(FOut, ViewWidth);
    FOut += ' ';
    AppendNumber(FOut, ViewHeight);
    FOut += "\" role=\"img\" aria-labelledby=\"" + Id + "-t\" aria-describedby=\"" + Id +
            "-d\"><title id=\"" + Id + "-t\">" + Title + "</title><desc id=\"" + Id + "-d\">";
    AppendEscaped(FOut, Desc);
    FOut += "</desc>";
  }

  void Axes(const TValueAxis &Values, const TTimeAxis &Time, const char *Unit) {
    FOut += "<g class=\"grid\">";
    // The labels are gathered apart so that one loop fills two groups: the lines go into "grid",
    // the texts into "ticks" after it.
    std::string Labels;
    // Steps such as 0.1 add up inexactly; the extra half step keeps the line at Top from being
    // lost.
    for (double Value = 0; Value <= Values.Top + Values.Step / 2; Value += Values.Step) {
      FOut += "<line x1=\"";
      AppendNumber(FOut, PlotLeft);
      FOut += "\" x2=\"";
      AppendNumber(FOut, PlotRight);
      FOut += "\" y1=\"";
      AppendNumber(FOut, Values.Y(Value));
      FOut += "\" y2=\"";
      AppendNumber(FOut, Values.Y(Value));
      FOut += "\"/>";
      Labels += "<text class=\"v\" x=\"" + std::to_string(int(PlotLeft) - 4) + "\" y=\"";
      AppendNumber(Labels, Values.Y(Value) + 4);
      Labels += "\">" + WebFixedText(Value, Values.Step < 1 ? 1 : 0) + "</text>";
    }
    FOut += "</g><g class=\"ticks\">" + Labels;
    TimeTicks(Time);
    FOut += "<text class=\"unit\" x=\"2\" y=\"14\">";
    FOut += Unit;
    FOut += "</text></g>";
  }

  // Opens a path of class Class; Move/Line add points, Close ends it.
  void Path(const char *Class) {
    FOut += "<path class=\"";
    FOut += Class;
    FOut += "\" d=\"";
  }
  void Point(char Command, double X, double Y) {
    FOut += Command;
    AppendNumber(FOut, X);
    FOut += ' ';
    AppendNumber(FOut, Y);
  }
  // Adds a closed subpath to the path that is open, so many rectangles can share one element. The
  // caller opens and ends that path.
  void Rect(double X, double Y, double Width, double Height) {
    Point('M', X, Y);
    FOut += 'h';
    AppendNumber(FOut, Width);
    FOut += 'v';
    AppendNumber(FOut, Height);
    FOut += 'h';
    AppendNumber(FOut, -Width);
    FOut += 'z';
  }
  void EndPath() { FOut += "\"/>"; }
  void Empty() { FOut += "<text class=\"none\" x=\"300\" y=\"105\">No data in this period</text>"; }
  std::string Finish() {
    FOut += "</svg>";
    return std::move(FOut);
  }

private:
  void TimeTicks(const TTimeAxis &Time) {
    const int Days = Time.Span.Days;
    // A day: every three hours; a week: every day; longer: every fifth day.
    const int StepHours = Days == 1 ? 3 : Days <= 7 ? 24 : 120;
    for (int Hour = 0; Hour <= Days * 24; Hour += StepHours) {
      const double X = Time.X(Hour);
      FOut += "<line x1=\"";
      AppendNumber(FOut, X);
      FOut += "\" x2=\"";
      AppendNumber(FOut, X);
      FOut += "\" y1=\"";
      AppendNumber(FOut, PlotBottom);
      FOut += "\" y2=\"";
      AppendNumber(FOut, PlotBottom + 4);
      FOut += "\"/>";
      // In a span of several days the tick at the very end would carry the date of the day after
      // it, so it gets a line but no label. A single day does show 24:00.
      if (Hour == Days * 24 && Days > 1)
        break;
      FOut += "<text class=\"t\" x=\"";
      AppendNumber(FOut, X);
      FOut += "\" y=\"";
      AppendNumber(FOut, PlotBottom + 18);
      FOut += "\">";
      if (Days == 1) {
        if (Hour < 10)
          FOut += '0';
        FOut += std::to_string(Hour);
        FOut += ":00";
      } else {
        FOut += IsoDateText(Time.Span.DateLo + Hour / 24).substr(5);
      }
      FOut += "</text>";
    }
  }

  std::string FOut;
};

double LossShare(uint64_t Answered, uint64_t Lost) {
  const uint64_t Sent = Answered + Lost;
  return Sent == 0 ? 0 : double(Lost) / double(Sent);
}

using TPoints = std::vector<std::pair<double, double>>;

// More points than the plot has units across (tests every minute for a month): each
// unit keeps its lowest and its highest point, in order of time, so that the line
// still reaches every dip and peak and the page stays small.
TPoints Thinned(const TPoints &Points, const TTimeAxis &Time) {
  const double Units = PlotRight - PlotLeft;
  // Each unit keeps at most two points, so up to 1092 points are drawn as they are.
  if (Points.size() <= 2 * size_t(Units))
    return Points;
  TPoints Kept;
  size_t First = 0;
  // Only neighbours in the list are grouped, so Points must be in order of time. Each pass takes
  // at least the point at First, which guarantees progress.
  while (First < Points.size()) {
    const long Unit = std::lround(std::floor(Time.X(Points[First].first)));
    size_t End = First, Low = First, High = First;
    for (; End < Points.size() && std::lround(std::floor(Time.X(Points[End].first))) == Unit;
         ++End) {
      // Strict comparisons keep the first of equal values, so a flat unit has Low equal to High
      // and gives one point.
      Low = Points[End].second < Points[Low].second ? End : Low;
      High = Points[End].second > Points[High].second ? End : High;
    }
    Kept.push_back(Points[std::min(Low, High)]);
    if (Low != High)
      Kept.push_back(Points[std::max(Low, High)]);
    First = End;
  }
  return Kept;
}

// Draws a line through Points (hours, value) in order of time; a gap longer than
// MaxGapHours breaks it.
void PolyLine(TChartWriter &Chart, const char *Class, const TPoints &Points, double MaxGapHours,
              const TTimeAxis &Time, const TValueAxis &Values) {
  Chart.Path(Class);
  // Far enough back that the first point counts as following a gap and gets the 'M' with which
  // path data must begin.
  double Last = -1e9;
  for (const auto &[Hours, Value] : Thinned(Points, Time)) {
    Chart.Point(Hours - Last > MaxGapHours ? 'M' : 'L', Time.X(Hours), Values.Y(Value));
    Last = Hours;
  }
  Chart.EndPath();
}

} // namespace

const char *LossClass(uint64_t Answered, uint64_t Lost) {
  const double Share = LossShare(Answered, Lost);
  if (Answered == 0 && Lost > 0)
    return "q3";
  // The limits belong to the higher class: 1 lost of 100 is already "q2", 5 of 100 already "q3".
  return Share <= 0 ? "q0" : Share < 0.01 ? "q1" : Share < 0.05 ? "q2" : "q3";
}

std::string PingChartSvg(const std::vector<TLatencyHour> &Hours, TChartSpan Span,
                         const std::string &Id, const std::string &Desc,
                         const std::vector<TPeriodDowntime> &Downtimes) {
  TChartWriter Chart(Id, "Ping", Desc);
  const TTimeAxis Time{Span};
  uint32_t Highest = 0;
  for (const TLatencyHour &Hour : Hours)
    Highest = std::max(Highest, Hour.P90);
  // Leaves 5 % of room above the highest value. Without any data Highest is 0 and the axis falls
  // back to its defaults.
  const TValueAxis Values(Highest * 1.05);
  Chart.Axes(Values, Time, "ms");
  if (Hours.empty())
    Chart.Empty();
  const double Width = Time.HourWidth();
  // One path per band and loss class: a few thousand rectangles in eight elements.
  for (const char *Class : {"q0", "q1", "q2", "q3"}) {
    // The outer band comes first so that the inner one is painted over it.
    for (bool Inner : {false, true}) {
      Chart.Path((std::string(Inner ? "b50 " : "b80 ") + Class).c_str());
      for (const TLatencyHour &Hour : Hours) {
        // The string_view makes this compare the text and not the two pointers.
        if (std::string_view(LossClass(Hour.Answered, Hour.Lost)) != Class)
          continue;
        const double X = Time.X(Time.HoursOf(Hour.Day) + Hour.Hour);
        if (Hour.Answered == 0 && Hour.Lost == 0)
          continue; // nothing sent: nothing to show
        if (Hour.Answered == 0) {
          // Nothing answered: the whole height, in the loss colour.
          if (!Inner)
            Chart.Rect(X, PlotTop, Width, PlotBottom - PlotTop);
          continue;
        }
        const double Top = Values.Y(Inner ? Hour.P75 : Hour.P90);
        const double Bottom = Values.Y(Inner ? Hour.P25 : Hour.P10);
        // Equal percentiles would give a height of 0; half a unit keeps the hour visible.
        Chart.Rect(X, Top, Width, std::max(Bottom - Top, 0.5));
      }
      Chart.EndPath();
    }
  }
  std::vector<std::pair<double, double>> Medians;
  Medians.reserve(Hours.size());
  for (const TLatencyHour &Hour : Hours)
    if (Hour.Answered > 0)
      Medians.emplace_back(Time.HoursOf(Hour.Day) + Hour.Hour + 0.5, Hour.P50);
  // Neighbouring medians sit one hour apart, in the middle of their hours. One hour without
  // answers makes the distance 2, more than 1.5, and breaks the line.
  PolyLine(Chart, "med", Medians, 1.5, Time, Values);
  Chart.Path("outage");
  for (const TPeriodDowntime &Down : Downtimes) {
    const double Start = Time.HoursOf(Down.Day + Down.Started);
    // Both ends are clamped to the span before the width is taken. In 30 days, 1800 seconds are
    // 0.5 of 720 hours, about 0.38 units, and are drawn 1 unit wide.
    const double X = Time.X(Start), End = Time.X(Start + Down.Duration / 3600.0);
    Chart.Rect(X, PlotBottom - 6, std::max(End - X, 1.0), 6);
  }
  Chart.EndPath();
  return Chart.Finish();
}

std::string SpeedChartSvg(const std::vector<TPeriodSpeed> &Speeds, TChartSpan Span,
                          const std::string &Id, const std::string &Desc) {
  TChartWriter Chart(Id, "Speed", Desc);
  const TTimeAxis Time{Span};
  double Highest = 0;
  std::vector<std::pair<double, double>> Down, Up;
  for (const TPeriodSpeed &Speed : Speeds) {
    const double Hours = Time.HoursOf(Speed.Time);
    // Bytes per second to Mbit/s: 12500000 becomes 100.
    Down.emplace_back(Hours, Speed.MaxIn * 8 / 1e6);
    Up.emplace_back(Hours, Speed.MaxOut * 8 / 1e6);
    Highest = std::max({Highest, Down.back().second, Up.back().second});
  }
  const TValueAxis Values(Highest * 1.05);
  Chart.Axes(Values, Time, "Mbit/s");
  if (Speeds.empty())
    Chart.Empty();
  // Tests come every few hours at most; a longer gap is a pause in testing.
  PolyLine(Chart, "down", Down, 6, Time, Values);
  PolyLine(Chart, "up", Up, 6, Time, Values);
  return Chart.Finish();
}

std::string LoadedChartSvg(const std::vector<TStoredResponsiveness> &Loaded, TChartSpan Span,
                           const std::string &Id, const std::string &Desc) {
  TChartWriter Chart(Id, "Latency under load", Desc);
  const TTimeAxis Time{Span};
  double Highest = 0;
  // Either figure may be missing from a row, so the two lists can differ in length and each keeps
  // its own hours.
  std::vector<std::pair<double, double>> Idle, Worst;
  for (const TStoredResponsiveness &Row : Loaded) {
    const double Hours = Time.HoursOf(Row.Time);
    if (Row.Value.Idle) {
      Idle.emplace_back(Hours, *Row.Value.Idle);
      Highest = std::max(Highest, *Row.Value.Idle);
    }
    if (const auto P90 = Row.Value.WorstLoadedP90()) {
      Worst.emplace_back(Hours, *P90);
      Highest = std::max(Highest, *P90);
    }
  }
  const TValueAxis Values(Highest * 1.05);
  Chart.Axes(Values, Time, "ms");
  if (Loaded.empty())
    Chart.Empty();
  PolyLine(Chart, "idle", Idle, 6, Time, Values);
  PolyLine(Chart, "loaded", Worst, 6, Time, Values);
  return Chart.Finish();
}
