#pragma once

#include "GUI.Main.Period.h"
#include "GUI.Main.Where.h"
#include "GUI.Preferences.h"

#include <QAbstractTableModel>
#include <QChartView>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

class QAbstractSeries;
class QLineSeries;
class QDateTimeAxis;
class QValueAxis;
class QCategoryAxis;

extern const char *const EmptyChartText; // first line: the downtime list's empty text

// A chart over date-time with a value axis from 0: one page of the most recent points,
// panned with the left mouse button (never beyond the data), the hover hint of the point
// under the mouse, and the empty-chart message while it has nothing to draw.
class TTimeChart : public QChartView {
  Q_OBJECT
public:
  TTimeChart(const QString &LeftTitle, QWidget *Parent = nullptr);

  // A dark window colour for the chart and its legend, light text for labels and titles.
  void ApplyStyleColors(const QColor &Window, const QColor &Text);
  virtual bool Empty() const = 0;
  // The hover hint of the point nearest to a view position, empty when none is under it.
  virtual QString HintAt(const QPoint &Position) const = 0;
  QValueAxis *LeftAxis() const { return FLeft; }
  QDateTimeAxis *BottomAxis() const { return FBottom; }
  // Shifts the bottom axis by Delta milliseconds, never beyond the first or last point.
  void Pan(double DeltaMs);

  static constexpr int PointsPerPage = 288;
  static constexpr int MinimumWidth = 320;
  static constexpr int MinimumHeight = 160;

protected:
  // The plot area's background and the empty-chart message follow Colors.
  void ApplyBackColors(const TChartColors &Colors);
  // Shows the page ending at the last of X (ascending milliseconds), widened to whole
  // steps of the clock; the view may later be panned over all of X.
  void ShowLastPage(const std::vector<double> &X);
  // The nearest point of sorted Points to a view position when it lies within Reach pixels
  // (in x only when YToo is false); -1 when none.
  int PointAt(const QPoint &Position, const QList<QPointF> &Points, QAbstractSeries *Series,
              double Reach, bool YToo) const;
  void drawForeground(QPainter *Painter, const QRectF &Rect) override;
  void mousePressEvent(QMouseEvent *Event) override;
  void mouseMoveEvent(QMouseEvent *Event) override;
  void mouseReleaseEvent(QMouseEvent *Event) override;

  QDateTimeAxis *FBottom;
  QValueAxis *FLeft;
  TChartColors FColors;

private:
  double FFirstX = 0, FLastX = 0;
  bool FDragging = false;
  QPoint FDragFrom;
};

// A line chart over date-time: the speed chart (upload and download, rates through
// FormatRate), the ping chart (ping and jitter, whole milliseconds) or the chart of latency
// under load (idle, loaded download and loaded upload, whole milliseconds). Shows the
// empty-chart message when it has no points.
class TPeriodChart : public TTimeChart {
  Q_OBJECT
public:
  enum TKind { ckSpeed, ckPing, ckLoaded };
  TPeriodChart(TKind Kind, QWidget *Parent = nullptr);

  // Draws the points of Data; the left axis runs from 0 to the rounded maximum of Data.
  void Load(const TPeriodData &Data);
  void ApplyColors(const TChartColors &Colors);
  bool Empty() const override;
  QLineSeries *Series(int K) const { return FSeries.at(K); }
  int SeriesCount() const { return static_cast<int>(FSeries.size()); }
  // The labels of the left axis as drawn.
  QStringList LeftLabels() const;
  QString HintAt(const QPoint &Position) const override;

private:
  QString ValueText(double Y) const;
  void UpdateLeftLabels();

  TKind FKind;
  std::vector<QLineSeries *> FSeries;
  std::vector<TPeriodData::TSeries> FData; // the data series each one draws
  QCategoryAxis *FLeftLabels;              // the speed chart's rate labels
};

// The rows of the downtime list: one per item of the downtime dictionary, with where the
// fault was ("—" when the agent does not say), and one per DNS-only period.
class TDowntimeModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { colDateTime, colDuration, colWhere, ColumnCount };
  // DnsRole: true on a period of name resolution only (its bar is drawn in amber).
  enum TRole { SortRole = Qt::UserRole + 1, BarRole, DnsRole };
  explicit TDowntimeModel(const TPeriodData &Data, QObject *Parent = nullptr);

  int rowCount(const QModelIndex &Parent = {}) const override;
  int columnCount(const QModelIndex &Parent = {}) const override;
  QVariant data(const QModelIndex &Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  // Around a change of the period data, so that no row outlives its item.
  void BeginReload() { beginResetModel(); }
  void EndReload();
  // The verdicts of the period (XmlGetOutages); none: the agent does not give them.
  void SetOutages(std::optional<std::vector<TOutageItem>> Outages);
  const TDowntimeRow &RowData(int Row) const { return FRows.at(static_cast<size_t>(Row)); }

private:
  void BuildRows();

  const TPeriodData &FData;
  std::optional<std::vector<TOutageItem>> FOutages;
  std::vector<TDowntimeRow> FRows;
  int FMaxDuration = 0;
};

// Paints the red bar of a downtime behind its duration text.
class TDowntimeDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  TDowntimeDelegate(bool Dark, QObject *Parent) : QStyledItemDelegate(Parent), FDark(Dark) {}
  void paint(QPainter *Painter, const QStyleOptionViewItem &Option,
             const QModelIndex &Index) const override;
  // The bar of a duration in a cell; empty when there is nothing to draw.
  static QRect BarRect(const QRect &Cell, int Duration, int MaxDuration);

private:
  bool FDark;
};

// Short date and short time of the user's locale, as in "14/12/2026 13:05".
QString ShortDateTime(const QDateTime &Moment);
