#pragma once

// The Path page of the main window: per layer of the path (the home router, the provider's
// first hop, each family) and per resolver the median and 95th percentile round trip and
// the loss over the period, and a chart of each one's daily median. The model and the chart
// show what TPathView is given; the poller decodes the agent's answers.

#include "GUI.Main.Charts.h"
#include "GUI.Main.Where.h"

#include <QAbstractTableModel>
#include <QWidget>
#include <vector>

class QLabel;
class QLineSeries;
class QTreeView;

// One row per layer and resolver; "—" where the agent has no figure.
class TPathModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { colName, colAddress, colMedian, colP95, colLoss, colProbes, ColumnCount };
  enum TRole { SortRole = Qt::UserRole + 1 };
  using QAbstractTableModel::QAbstractTableModel;

  void SetRows(std::vector<TPathFigures> Rows);
  const std::vector<TPathFigures> &Rows() const { return FRows; }
  int rowCount(const QModelIndex &Parent = {}) const override;
  int columnCount(const QModelIndex &Parent = {}) const override;
  QVariant data(const QModelIndex &Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

private:
  std::vector<TPathFigures> FRows;
};

// The cells of a row as the list shows them: "12.5 ms", "0.40 %", "—".
QString PathCellText(const TPathFigures &Row, int Column);

// The daily median of each layer and resolver, one line each.
class TPathChart : public TTimeChart {
  Q_OBJECT
public:
  explicit TPathChart(QWidget *Parent = nullptr);

  // Draws Days (sorted by name, then day).
  void Load(const std::vector<TPathFigures> &Days);
  void ApplyColors(const TChartColors &Colors);
  bool Empty() const override { return FDays.empty(); }
  QString HintAt(const QPoint &Position) const override;
  int LineCount() const { return static_cast<int>(FLines.size()); }
  QLineSeries *Line(int K) const { return FLines.at(static_cast<size_t>(K)); }

private:
  std::vector<TPathFigures> FDays;
  std::vector<QLineSeries *> FLines;
  std::vector<std::vector<const TPathFigures *>> FLineDays; // the days each line draws
};

// The page: a note while the agent does not measure the path, the list and the chart.
class TPathView : public QWidget {
  Q_OBJECT
public:
  explicit TPathView(QWidget *Parent = nullptr);

  // Replaces the layers' (Resolvers false) or the resolvers' figures.
  void SetStats(const TPathStats &Stats, bool Resolvers);
  // Empties the page; Lacking: the agent knows neither command, the page says so.
  void Clear(bool Lacking);
  bool Lacking() const { return FLacking; }
  const TPathStats &Shown() const { return FShown; }

  QLabel *lbNote;
  QTreeView *stPath;
  TPathModel *FModel;
  TPathChart *ctPath;

private:
  void Update();

  TPathStats FLayers, FResolvers, FShown;
  bool FLacking = false;
};
