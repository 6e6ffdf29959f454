/*
 * Draws the four charts of a provider report as SVG text. Each chart function collects points and
 * their maximum from the figures, sets the axis scales, adds the marks and then calls Svg. The
 * scales must be set before the marks, because the drawing methods turn values into pixel text at
 * once and a later SetX or SetY would not move them. Marks paint in call order, so a later one
 * covers an earlier one, and the legend follows the same order.
 */
#include "GUI.Report.Charts.h"

#include "GUI.Main.Period.h"

#include <algorithm>
#include <cmath>

namespace {

const char *const DownColor = "#e07b00";
const char *const UpColor = "#4f8a10";
const char *const PingColor = "#1f5fa8";
const char *const LossColor = "#c62828";
const char *const MaxColor = "#2e7d32";
const char *const NormalColor = "#f9a825";
const char *const MinColor = "#c62828";

// Used for titles, units, labels and legend names, where a raw < or & would break the markup.
// Colours go in unescaped because they are constants.
QString Esc(const QString &Text) {
  return Text.toHtmlEscaped();
}

// Numbers in the report do not follow the reader's locale: the document is evidence for
// third parties and must read the same everywhere.
QString Fixed(double Value, int Decimals) {
  return QString::number(Value, 'f', Decimals);
}

// A small SVG line and bar chart: a plot area with a left (and optionally a right) value
// axis and a labelled bottom axis. Coordinates are in CSS pixels.
class TSvgChart {
public:
  TSvgChart(QString Title, double Width = 680, double Height = 250)
      : FTitle(std::move(Title)), FWidth(Width), FHeight(Height) {}

  void SetX(double Lo, double Hi, std::vector<std::pair<double, QString>> Ticks) {
    FXLo = Lo;
    // An empty or reversed range is widened to one unit, so that XPos does not divide by zero.
    FXHi = Hi > Lo ? Hi : Lo + 1;
    FXTicks = std::move(Ticks);
  }
  // Axis 0 is the left one, 1 the right. The maximum is raised to at least 1 and to a whole number
  // before RoundUpAxisMax, so 87.3 goes in as 88 and a chart without data still has a scale.
  void SetY(double Max, const QString &Unit, int Axis = 0) {
    const int64_t Round = RoundUpAxisMax(static_cast<int64_t>(std::ceil(std::max(Max, 1.0))));
    FYMax[Axis] = static_cast<double>(Round);
    FYTicks[Axis] = AxisTickCount(Round);
    FYUnit[Axis] = Unit;
  }
  void Dots(const std::vector<QPointF> &Points, const char *Color, const QString &Name) {
    for (const QPointF &P : Points)
      FBody += QString("<circle cx=\"%1\" cy=\"%2\" r=\"1.7\" fill=\"%3\"/>")
                   .arg(X(P.x()), Y(P.y(), 0), Color);
    FLegend.push_back({Name, Color, false});
  }
  // A missing point leaves no gap: the polyline joins its neighbours directly. With no points
  // nothing is drawn, but the legend entry stays.
  void Line(const std::vector<QPointF> &Points, const char *Color, const QString &Name,
            int Axis = 0) {
    QStringList Coordinates;
    for (const QPointF &P : Points)
      Coordinates << X(P.x()) + "," + Y(P.y(), Axis);
    if (!Coordinates.isEmpty())
      FBody += QString("<polyline points=\"%1\" fill=\"none\" stroke=\"%2\" "
                       "stroke-width=\"2\"/>")
                   .arg(Coordinates.join(' '), Color);
    FLegend.push_back({Name, Color, false});
  }
  void Bars(const std::vector<QPointF> &Points, double Width, const char *Color,
            const QString &Name, int Axis = 0) {
    for (const QPointF &P : Points) {
      // Width is in units of the x axis, not pixels: 0.7 on a 24-hour axis 588 pixels wide is
      // about 17 pixels. These locals hide the class margins of the same names, while XPos and
      // YPos still use the margins.
      const double Left = XPos(P.x() - Width / 2), Right = XPos(P.x() + Width / 2);
      const double Top = YPos(P.y(), Axis), Bottom = YPos(0, Axis);
      FBody += QString("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\" "
                       "fill-opacity=\"0.45\"/>")
                   .arg(Fixed(Left, 1), Fixed(Top, 1), Fixed(Right - Left, 1),
                        Fixed(Bottom - Top, 1), Color);
    }
    FLegend.push_back({Name, Color, true});
  }
  void Level(double Value, const char *Color, const QString &Name) {
    FBody += QString("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"%4\" "
                     "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>")
                 .arg(Fixed(Left, 1), Y(Value, 0), Fixed(FWidth - Right, 1), Color);
    FLegend.push_back({Name, Color, false});
  }

  QString Svg() const {
    QString S = QString("<svg viewBox=\"0 0 %1 %2\" width=\"%1\" height=\"%2\" role=\"img\" "
                        "font-family=\"sans-serif\" font-size=\"10\">")
                    .arg(FWidth)
                    .arg(FHeight);
    S += QString("<title>%1</title>").arg(Esc(FTitle));
    S += QString("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#fafafa\" "
                 "stroke=\"#999\"/>")
             .arg(Left)
             .arg(Top)
             .arg(FWidth - Left - Right)
             .arg(FHeight - Top - Bottom);
    for (int Axis = 0; Axis < 2; ++Axis) {
      if (FYTicks[Axis] <= 0)
        continue;
      for (int K = 0; K <= FYTicks[Axis]; ++K) {
        const double Value = FYMax[Axis] * K / FYTicks[Axis];
        // Grid lines follow the left axis; the first and last are left out because the frame is
        // already there.
        if (Axis == 0 && K > 0 && K < FYTicks[Axis])
          S += QString("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"#ddd\"/>")
                   .arg(Left)
                   .arg(Y(Value, 0))
                   .arg(FWidth - Right);
        S += QString("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\">%4</text>")
                 .arg(Axis == 0 ? Left - 4 : FWidth - Right + 4)
                 .arg(Fixed(YPos(Value, Axis) + 3.5, 1))
                 .arg(Axis == 0 ? "end" : "start")
                 .arg(QString::number(Value, 'g', 6));
      }
      // The unit goes in with the last arg, so a % of its own, as in "loss, %", is not scanned for
      // place markers by a later call.
      S += QString("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\">%4</text>")
               .arg(Axis == 0 ? 4 : FWidth - 4)
               .arg(Top - 8)
               .arg(Axis == 0 ? "start" : "end")
               .arg(Esc(FYUnit[Axis]));
    }
    for (const auto &[Value, Label] : FXTicks) {
      S += QString("<line x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\" stroke=\"#999\"/>")
               .arg(X(Value))
               .arg(FHeight - Bottom)
               .arg(FHeight - Bottom + 4);
      S += QString("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>")
               .arg(X(Value))
               .arg(FHeight - Bottom + 15)
               .arg(Esc(Label));
    }
    S += FBody;
    // Starts 40 pixels right of the plot edge, since the left axis unit is written at the same
    // height.
    double LegendX = Left + 40;
    for (const TLegendItem &Item : FLegend) {
      S += Item.Box ? QString("<rect x=\"%1\" y=\"%2\" width=\"12\" height=\"8\" fill=\"%3\" "
                              "fill-opacity=\"0.45\"/>")
                          .arg(LegendX)
                          .arg(Top - 16)
                          .arg(Item.Color)
                    : QString("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"%4\" "
                              "stroke-width=\"2\"/>")
                          .arg(LegendX)
                          .arg(Top - 12)
                          .arg(LegendX + 12)
                          .arg(Item.Color);
      S += QString("<text x=\"%1\" y=\"%2\">%3</text>")
               .arg(LegendX + 16)
               .arg(Top - 8)
               .arg(Esc(Item.Name));
      // An estimate, as the real text width is not known here: 16 pixels up to the text, 10 after
      // it and 6.2 per character. "Mean ping" with 9 characters takes 81.8 pixels.
      LegendX += 26 + 6.2 * Item.Name.size();
    }
    return S + "</svg>";
  }

private:
  // Color is kept as a pointer, so callers must pass strings that outlive the chart, such as the
  // constants above.
  struct TLegendItem {
    QString Name;
    const char *Color;
    bool Box;
  };
  // Margins around the plot in pixels. The default 680 by 250 chart leaves a plot of 588 by 196.
  static constexpr double Left = 52, Right = 40, Top = 30, Bottom = 24;

  double XPos(double V) const {
    return Left + (V - FXLo) / (FXHi - FXLo) * (FWidth - Left - Right);
  }
  // SVG y grows downwards, so at height 250 a value of 0 gives 226, half the maximum 128 and the
  // maximum 30. Values off the scale are clamped to the edge; XPos does not clamp.
  double YPos(double V, int Axis) const {
    const double Max = FYMax[Axis] > 0 ? FYMax[Axis] : 1;
    return FHeight - Bottom - std::clamp(V / Max, 0.0, 1.0) * (FHeight - Top - Bottom);
  }
  QString X(double V) const { return Fixed(XPos(V), 1); }
  QString Y(double V, int Axis) const { return Fixed(YPos(V, Axis), 1); }

  QString FTitle;
  double FWidth, FHeight;
  double FXLo = 0, FXHi = 1;
  std::vector<std::pair<double, QString>> FXTicks;
  double FYMax[2] = {0, 0};
  int FYTicks[2] = {0, 0};
  QString FYUnit[2];
  QString FBody;
  std::vector<TLegendItem> FLegend;
};

// Days since the start of the period, as the x of the speed charts.
double DayOffset(const TProviderFigures &F, const QDateTime &Moment) {
  // Counts from midnight of the first day, so noon on the second day normally gives 1.5.
  const QDateTime Start(F.Request.From, QTime(0, 0));
  return static_cast<double>(Start.secsTo(Moment)) / 86400.0;
}

QString SpeedChart(const TProviderFigures &F, bool Download) {
  const TContractSpeeds &Contract = Download ? F.Request.Contract.Down : F.Request.Contract.Up;
  const double TTestSpeed::*Direction = Download ? &TTestSpeed::Down : &TTestSpeed::Up;
  const QString Name = Download ? QStringLiteral("Download") : QStringLiteral("Upload");
  TSvgChart Chart(Name + " speed of every test against the contract");
  // Both end dates count: the 1st to the 7th are 6 days apart and give 7.
  const int Days = static_cast<int>(F.Request.From.daysTo(F.Request.To)) + 1;
  std::vector<std::pair<double, QString>> Ticks;
  // A period of 31 days gets weekly ticks at 0, 7, 14, 21 and 28. With 7 days the ticks are daily,
  // and the last one sits on the right edge and names the day after the period.
  const int Step = Days <= 10 ? 1 : (Days <= 35 ? 7 : 30);
  for (int K = 0; K <= Days; K += Step)
    Ticks.push_back({double(K), F.Request.From.addDays(K).toString(QStringLiteral("d MMM"))});
  Chart.SetX(0, Days, Ticks);
  double Top = 0;
  std::vector<QPointF> Points;
  for (const TTestSpeed &T : F.Tests) {
    Points.push_back({DayOffset(F, T.Moment), T.*Direction});
    Top = std::max(Top, T.*Direction);
  }
  // Contract speeds raise the scale too, so their lines are not clamped to the top when the tests
  // ran slower.
  for (const auto &Line : {Contract.Max, Contract.Normal, Contract.Min})
    if (Line)
      Top = std::max(Top, *Line);
  Chart.SetY(Top, QStringLiteral("Mbit/s"));
  Chart.Dots(Points, Download ? DownColor : UpColor, Name + " (test mean)");
  auto Level = [&](const std::optional<double> &Value, const char *Color, const char *Label) {
    if (Value)
      Chart.Level(*Value, Color,
                  QString("%1 %2").arg(Label, QString::fromStdString(ContractSpeedText(*Value))));
  };
  // A contract maximum of 100 gives a line at 90, while the scale still reaches at least 100. A
  // missing value is passed on as nullopt and leaves neither line nor legend entry.
  Level(Contract.Max ? std::optional<double>(*Contract.Max * 0.9) : std::nullopt, MaxColor,
        "90 % of max");
  Level(Contract.Normal, NormalColor, "normal");
  Level(Contract.Min, MinColor, "minimum");
  return Chart.Svg();
}

std::vector<std::pair<double, QString>> HourTicks() {
  std::vector<std::pair<double, QString>> Ticks;
  for (int Hour = 0; Hour < 24; Hour += 3)
    Ticks.push_back({double(Hour), QString("%1:00").arg(Hour, 2, 10, QChar('0'))});
  return Ticks;
}

QString PingByHourChart(const TProviderFigures &F) {
  TSvgChart Chart(QStringLiteral("Ping and loss by hour of day"));
  // Half an hour on each side keeps the bars of hours 0 and 23 inside the frame; the first spans
  // -0.35 to 0.35.
  Chart.SetX(-0.5, 23.5, HourTicks());
  std::vector<QPointF> Ping, Loss;
  double PingTop = 0, LossTop = 0;
  for (const THourFigures &H : F.Hours) {
    // An hour without a value is left out rather than drawn as 0.
    if (H.PingMean) {
      Ping.push_back({double(H.Hour), *H.PingMean});
      PingTop = std::max(PingTop, *H.PingMean);
    }
    if (H.LossPercent) {
      Loss.push_back({double(H.Hour), *H.LossPercent});
      LossTop = std::max(LossTop, *H.LossPercent);
    }
  }
  Chart.SetY(PingTop, QStringLiteral("ping, ms"), 0);
  Chart.SetY(LossTop, QStringLiteral("loss, %"), 1);
  Chart.Bars(Loss, 0.7, LossColor, QStringLiteral("Loss (% of cycles)"), 1);
  Chart.Line(Ping, PingColor, QStringLiteral("Mean ping"), 0);
  return Chart.Svg();
}

QString DownloadByHourChart(const TProviderFigures &F) {
  TSvgChart Chart(QStringLiteral("Median download by hour of day"), 680, 200);
  Chart.SetX(-0.5, 23.5, HourTicks());
  std::vector<QPointF> Down;
  double Top = F.Request.Contract.Down.Max.value_or(0);
  for (const THourFigures &H : F.Hours)
    if (H.DownMedian) {
      Down.push_back({double(H.Hour), *H.DownMedian});
      Top = std::max(Top, *H.DownMedian);
    }
  Chart.SetY(Top, QStringLiteral("Mbit/s"));
  Chart.Bars(Down, 0.7, DownColor, QStringLiteral("Median download"));
  if (F.Request.Contract.Down.Min)
    Chart.Level(*F.Request.Contract.Down.Min, MinColor,
                "minimum " +
                    QString::fromStdString(ContractSpeedText(*F.Request.Contract.Down.Min)));
  return Chart.Svg();
}

} // namespace

// The order is fixed: download speed, upload speed, ping and loss by hour, download by hour.
// Without measurements the charts still come back, with axes and legends but no points.
std::vector<QString> ProviderReportCharts(const TProviderFigures &Figures) {
  return {SpeedChart(Figures, true), SpeedChart(Figures, false), PingByHourChart(Figures),
          DownloadByHourChart(Figures)};
}
