#pragma once

#include "GUI.Main.Charts.h"
#include "GUI.Main.Latency.h"

class QAreaSeries;

// The spread of round trips per hour in the smoke manner: the median as a line coloured by
// the hour's loss, a light band from p10 to p90 and a darker one from p25 to p75. Scrolls
// and colours as the other charts; its legend names the bands and the loss colours.
class TLatencyChart : public TTimeChart {
  Q_OBJECT
public:
  explicit TLatencyChart(QWidget *Parent = nullptr);

  // Draws Hours (in order of time); the left axis runs from 0 to the rounded largest p90.
  void Load(const std::vector<TPercentileHour> &Hours);
  void ApplyColors(const TChartColors &Colors);
  bool Empty() const override { return FHours.empty(); }
  QString HintAt(const QPoint &Position) const override;
  const std::vector<TPercentileHour> &Hours() const { return FHours; }
  // The band colours: [0] p10 to p90, [1] p25 to p75.
  QColor BandColor(int K) const;
  // The legend's entries in order, as "name" texts.
  QStringList LegendTexts() const;

protected:
  void drawForeground(QPainter *Painter, const QRectF &Rect) override;

private:
  std::vector<TPercentileHour> FHours;
  QList<QPointF> FMedians; // (time, p50) of each hour, for the hover hint
  QAreaSeries *FBands[2];
  std::vector<QLineSeries *> FLossSeries; // legend entries; the first also maps values
};
