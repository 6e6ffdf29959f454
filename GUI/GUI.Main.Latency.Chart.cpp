/*
 * Draws hourly ping percentiles as two shaded bands with a stepped median line coloured by packet
 * loss. Load keeps the hours, scales the left axis and shows the last page; drawForeground then
 * paints bands and medians by hand from those hours. The chart's series receive no points here:
 * they provide the legend entries, and the first loss series serves to convert between values and
 * pixels. HintAt uses the same hours for its text.
 */
#include "GUI.Main.Latency.Chart.h"

#include <QAreaSeries>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QPainterPath>
#include <QValueAxis>
#include <algorithm>

namespace {

// One hour in milliseconds, the unit of the bottom axis.
const double HourMs = 3600e3;
// Opacity of the outer and the inner band over the chart's background.
const int BandAlpha[2] = {60, 130};

} // namespace

TLatencyChart::TLatencyChart(QWidget *Parent) : TTimeChart("Ping (ms)", Parent) {
  QChart *Chart = chart();
  const char *BandNames[2] = {"p10\u2013p90", "p25\u2013p75"};
  for (int K = 0; K < 2; ++K) {
    FBands[K] = new QAreaSeries(new QLineSeries(this));
    FBands[K]->setName(BandNames[K]);
    Chart->addSeries(FBands[K]);
  }
  // One empty series for each loss class puts its colour and text into the legend.
  for (const TLossClass &Class : LossClasses()) {
    auto *Series = new QLineSeries;
    Series->setName(Class.UpTo == 0 ? QString("Median, no loss") : QString(Class.Text));
    Series->setPen(QPen(Class.Color, 4));
    Series->setColor(Class.Color);
    Chart->addSeries(Series);
    FLossSeries.push_back(Series);
  }
  for (QAbstractSeries *Series : Chart->series()) {
    Series->attachAxis(FBottom);
    Series->attachAxis(FLeft);
  }
  ApplyColors(ColorSchemes()[0].Colors());
}

// Also used by drawForeground, so legend and plot match. The inner band is painted over the outer
// one, and the two opacities add up to a stronger centre.
QColor TLatencyChart::BandColor(int K) const {
  QColor Color = FColors.TextColor; // grey smoke on a light chart, pale on a dark one
  Color.setAlpha(BandAlpha[K]);
  return Color;
}

void TLatencyChart::ApplyColors(const TChartColors &Colors) {
  ApplyBackColors(Colors);
  for (int K = 0; K < 2; ++K) {
    FBands[K]->setBrush(BandColor(K));
    FBands[K]->setPen(Qt::NoPen);
  }
  viewport()->update();
}

QStringList TLatencyChart::LegendTexts() const {
  QStringList Texts;
  for (QLegendMarker *Marker : chart()->legend()->markers())
    if (Marker->isVisible())
      Texts << Marker->label();
  return Texts;
}

// Hours must be in ascending time order, as ShowLastPage and PointAt expect. FMedians gets one
// point for each hour, answered or not, so that an index found in it is also valid in FHours.
void TLatencyChart::Load(const std::vector<TPercentileHour> &Hours) {
  FHours = Hours;
  FMedians.clear();
  int Top = 0;
  std::vector<double> X;
  for (const TPercentileHour &Hour : FHours) {
    X.push_back(ChartX(Hour.GetTimeStamp()));
    FMedians.append(QPointF(X.back(), Hour.P50));
    Top = std::max(Top, Hour.P90);
  }
  // The axis fits the bands; a spike beyond p90 shows in the hint, not as a flat chart.
  FLeft->setRange(0, Top > 0 ? static_cast<double>(RoundUpAxisMax(Top)) : 1);
  FLeft->setTickCount(AxisTickCount(static_cast<int64_t>(FLeft->max())));
  ShowLastPage(X);
}

QString TLatencyChart::HintAt(const QPoint &Position) const {
  // Anywhere above an hour: the band is as much the point as the median.
  const double HalfHour = chart()->mapToPosition(QPointF(HourMs, 0), FLossSeries[0]).x() -
                          chart()->mapToPosition(QPointF(0, 0), FLossSeries[0]).x();
  const int Index = PointAt(Position, FMedians, FLossSeries[0], std::max(HalfHour / 2, 3.0), false);
  if (Index < 0)
    return {};
  const TPercentileHour &H = FHours[static_cast<size_t>(Index)];
  QString Text;
  // Percentiles mean something only with answers; the loss and the time are shown in both cases.
  if (H.Answered > 0)
    Text = QString::asprintf("Median: %dms\r\np25\u2013p75: %d\u2013%dms\r\np10\u2013p90: "
                             "%d\u2013%dms\r\np95: %dms, p99: %dms, max: %dms\r\n",
                             H.P50, H.P25, H.P75, H.P10, H.P90, H.P95, H.P99, H.Max);
  else
    Text = "No answer\r\n";
  return Text + QString::asprintf("Loss: %.2f%%\r\n", H.GetLoss()) +
         ShortDateTime(H.GetTimeStamp());
}

void TLatencyChart::drawForeground(QPainter *Painter, const QRectF &Rect) {
  if (!Empty()) {
    Painter->save();
    const QRectF Area = chart()->mapToScene(chart()->plotArea()).boundingRect();
    // Hours outside the page are painted as well, so the clip keeps them off the axes and the
    // legend.
    Painter->setClipRect(Area);
    auto At = [this](double X, double Y) {
      return chart()->mapToScene(chart()->mapToPosition(QPointF(X, Y), FLossSeries[0]));
    };
    QPainterPath Bands[2];
    for (const TPercentileHour &H : FHours) {
      if (H.Answered <= 0)
        continue;
      const double X = ChartX(H.GetTimeStamp());
      // An hour is centred on its time stamp: 10:00 covers 9:30 to 10:30. The higher percentile
      // comes first because it is the upper edge on the screen. An hour without answers leaves a
      // gap in the bands.
      Bands[0].addRect(QRectF(At(X - HourMs / 2, H.P90), At(X + HourMs / 2, H.P10)));
      Bands[1].addRect(QRectF(At(X - HourMs / 2, H.P75), At(X + HourMs / 2, H.P25)));
    }
    Painter->setPen(Qt::NoPen);
    for (int K = 0; K < 2; ++K) {
      // One fill for all hours: touching hours leave no seam between them.
      Bands[K].setFillRule(Qt::WindingFill);
      Painter->fillPath(Bands[K].simplified(), BandColor(K));
    }
    Painter->setRenderHint(QPainter::Antialiasing);
    const TPercentileHour *Previous = nullptr;
    for (const TPercentileHour &H : FHours) {
      const double X = ChartX(H.GetTimeStamp());
      QPen Pen(LossClassOf(H.GetLoss()).Color, 3);
      Pen.setCapStyle(Qt::FlatCap);
      Painter->setPen(Pen);
      // An hour without answers has no median; its loss shows on the base line.
      const int Y = H.Answered > 0 ? H.P50 : 0;
      QPointF From = At(X - HourMs / 2, Y), To = At(X + HourMs / 2, Y);
      // Keeps an hour visible when a long time span squeezes it below two pixels.
      if (To.x() - From.x() < 2)
        To.setX(From.x() + 2);
      // A vertical step joins only hours exactly one hour apart: 10:00 and 11:00 are joined at
      // 10:30, while 10:00 and 12:00 leave a gap. The step has the loss colour of the later hour.
      if (Previous && ChartX(Previous->GetTimeStamp()) + HourMs == X)
        Painter->drawLine(At(X - HourMs / 2, Previous->Answered > 0 ? Previous->P50 : 0), From);
      Painter->drawLine(From, To);
      Previous = &H;
    }
    Painter->restore();
  }
  TTimeChart::drawForeground(Painter, Rect);
}
