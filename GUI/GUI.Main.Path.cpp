/*
 * Shows path figures as a sortable table above a chart with one line of daily medians per name.
 * TPathView keeps the layers' and the resolvers' figures apart, and each change runs Update, which
 * joins them and hands the result to the model and the chart. Both take copies, and the chart's
 * hover hints point into its own copy. PathCellText formats the cells for the table and the hint
 * alike, so the two agree.
 */
#include "GUI.Main.Path.h"

#include "GUI.Main.Latency.h"
#include "GUI.Main.Table.h"

#include <QDateTimeAxis>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <map>

namespace {

const char *const LackingText = "\u2014 This agent does not measure the path to the Internet "
                                "(the router, the provider's first hop and the resolvers).";

QString MsText(const std::optional<double> &Ms) {
  return Ms ? QString::number(*Ms, 'f', 1) + " ms" : QString(MissingValueText);
}

// Line colours that stay apart on the light and the dark chart background.
const QColor LineColors[] = {QColor(31, 119, 180),  QColor(255, 127, 14),  QColor(44, 160, 44),
                             QColor(214, 39, 40),   QColor(148, 103, 189), QColor(140, 86, 75),
                             QColor(227, 119, 194), QColor(23, 190, 207)};

// A day's figure has no time of its own; noon places its point between the two midnights.
QDateTime DayMoment(QDate Day) {
  return LocalDateTime(Day, QTime(12, 0)); // the middle of the day
}

} // namespace

// An absent figure becomes the dash, never 0, which would read as a measured value. An unknown
// column gives an empty text.
QString PathCellText(const TPathFigures &Row, int Column) {
  switch (Column) {
  case TPathModel::colName:
    return QString::fromStdString(Row.Name);
  case TPathModel::colAddress:
    return Row.Address.empty() ? QString(MissingValueText) : QString::fromStdString(Row.Address);
  case TPathModel::colMedian:
    return MsText(Row.P50);
  case TPathModel::colP95:
    return MsText(Row.P95);
  case TPathModel::colLoss: {
    const std::optional<double> Loss = Row.LossPercent();
    return Loss ? QString::number(*Loss, 'f', 2) + " %" : QString(MissingValueText);
  }
  case TPathModel::colProbes:
    return QString::number(Row.Answered + Row.Lost);
  }
  return {};
}

void TPathModel::SetRows(std::vector<TPathFigures> Rows) {
  beginResetModel();
  FRows = std::move(Rows);
  endResetModel();
}

int TPathModel::rowCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TPathModel::columnCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TPathModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  // Must keep the order of TColumn, which indexes it.
  static const char *const Headers[ColumnCount] = {"Layer",           "Address", "Median",
                                                   "95th percentile", "Loss",    "Probes"};
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole || Section < 0 ||
      Section >= ColumnCount)
    return {};
  return QString(Headers[Section]);
}

QVariant TPathModel::data(const QModelIndex &Index, int Role) const {
  if (!Index.isValid() || Index.row() >= rowCount())
    return {};
  const TPathFigures &Row = FRows[static_cast<size_t>(Index.row())];
  if (Role == Qt::DisplayRole)
    return PathCellText(Row, Index.column());
  if (Role == Qt::TextAlignmentRole && Index.column() >= colMedian)
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
  if (Role != SortRole)
    return {};
  // Figures sort as numbers, with -1 placing the absent ones below a real 0.
  switch (Index.column()) {
  case colMedian:
    return Row.P50 ? QVariant(*Row.P50) : QVariant(-1.0);
  case colP95:
    return Row.P95 ? QVariant(*Row.P95) : QVariant(-1.0);
  case colLoss:
    return Row.LossPercent() ? QVariant(*Row.LossPercent()) : QVariant(-1.0);
  case colProbes:
    return QVariant::fromValue(Row.Answered + Row.Lost);
  }
  // Name and address sort by the text shown, so a row without an address sorts by its dash.
  return PathCellText(Row, Index.column());
}

// --- chart -----------------------------------------------------------------------------------

TPathChart::TPathChart(QWidget *Parent) : TTimeChart("Daily median (ms)", Parent) {
  ApplyColors(ColorSchemes()[0].Colors());
}

void TPathChart::ApplyColors(const TChartColors &Colors) {
  ApplyBackColors(Colors);
  viewport()->update();
}

// Rebuilds the lines from scratch. FDays is a member copy because FLineDays points into it, so
// FDays must not change without FLineDays being rebuilt too.
void TPathChart::Load(const std::vector<TPathFigures> &Days) {
  FDays = Days;
  for (QLineSeries *Line : FLines) {
    // removeSeries gives ownership back to the caller, hence the delete.
    chart()->removeSeries(Line);
    delete Line;
  }
  FLines.clear();
  FLineDays.clear();
  std::map<std::string, size_t> LineOf;
  double Top = 0;
  std::vector<double> X;
  for (const TPathFigures &Day : FDays) {
    if (!Day.P50)
      continue; // a day without answers has no median
    // FLines.size() is the index the new line will get, as it is pushed just below. For a name
    // already seen, emplace changes nothing and It leads to the existing line.
    auto [It, New] = LineOf.emplace(Day.Name, FLines.size());
    if (New) {
      auto *Line = new QLineSeries;
      Line->setName(QString::fromStdString(Day.Name));
      // The colours repeat when they run out: with eight of them the ninth line looks like the
      // first.
      Line->setPen(QPen(LineColors[FLines.size() % std::size(LineColors)], 2));
      Line->setPointsVisible(true);
      // The series must belong to the chart before an axis can be attached.
      chart()->addSeries(Line);
      Line->attachAxis(FBottom);
      Line->attachAxis(FLeft);
      FLines.push_back(Line);
      FLineDays.emplace_back();
    }
    const double At = ChartX(DayMoment(Day.Day));
    FLines[It->second]->append(At, *Day.P50);
    // Pushed in step with the point, so point N of a line is entry N of its FLineDays. HintAt
    // depends on this, also where days without a median were skipped.
    FLineDays[It->second].push_back(&Day);
    X.push_back(At);
    Top = std::max(Top, *Day.P50);
  }
  // Days come grouped by name, so the times start over with each line and need sorting.
  std::sort(X.begin(), X.end());
  // Without points the axis runs from 0 to 1. A top of 23.4 gives 30 with 4 ticks (0, 10, 20, 30)
  // and the label format "%.0f".
  const double Max = Top > 0 ? RoundUpValueAxisMax(Top) : 1;
  FLeft->setRange(0, Max);
  FLeft->setTickCount(ValueAxisTickCount(Max));
  FLeft->setLabelFormat(QString("%.%1f").arg(AxisLabelDecimals(Max, ValueAxisTickCount(Max))));
  ShowLastPage(X);
}

// Where points of several lines lie under the cursor, the line created first answers.
QString TPathChart::HintAt(const QPoint &Position) const {
  for (size_t K = 0; K < FLines.size(); ++K) {
    const int Index = PointAt(Position, FLines[K]->points(), FLines[K], 6, true);
    if (Index < 0)
      continue;
    const TPathFigures &Day = *FLineDays[K][static_cast<size_t>(Index)];
    return QString::fromStdString(Day.Name) +
           "\r\nMedian: " + PathCellText(Day, TPathModel::colMedian) +
           ", p95: " + PathCellText(Day, TPathModel::colP95) +
           "\r\nLoss: " + PathCellText(Day, TPathModel::colLoss) + "\r\n" +
           QLocale().toString(Day.Day, QLocale::ShortFormat);
  }
  return {};
}

// --- page ------------------------------------------------------------------------------------

TPathView::TPathView(QWidget *Parent) : QWidget(Parent) {
  auto *Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  lbNote = new QLabel(LackingText, this);
  lbNote->setWordWrap(true);
  lbNote->setAlignment(Qt::AlignCenter);
  lbNote->setVisible(false);
  FModel = new TPathModel(this);
  stPath = new QTreeView;
  // The proxy sorts a view of the rows, so FModel keeps the order it was given.
  auto *Proxy = new QSortFilterProxyModel(stPath);
  Proxy->setSourceModel(FModel);
  Proxy->setSortRole(TPathModel::SortRole);
  stPath->setModel(Proxy);
  stPath->setRootIsDecorated(false);
  stPath->setUniformRowHeights(true);
  stPath->setSortingEnabled(true);
  // Section -1 means no sort column: the rows keep the model's order until a header is clicked. It
  // follows setSortingEnabled, which sorts at once by the current section.
  stPath->header()->setSortIndicator(-1, Qt::AscendingOrder);
  stPath->setStyleSheet(QString("QTreeView::item { height: %1px; }").arg(TableRowHeight()));
  stPath->header()->setStretchLastSection(false);
  for (int K = 0; K < TPathModel::ColumnCount; ++K)
    stPath->setColumnWidth(K, K == TPathModel::colName      ? 230
                              : K == TPathModel::colAddress ? 180
                                                            : 120);
  // The list, the chart and the splitter start without a parent; the splitter and then the layout
  // adopt them, so they are deleted with the page.
  ctPath = new TPathChart;
  auto *Split = new QSplitter(Qt::Vertical);
  Split->addWidget(stPath);
  Split->addWidget(ctPath);
  Split->setStretchFactor(0, 1);
  Split->setStretchFactor(1, 2);
  Split->setChildrenCollapsible(false);
  Layout->addWidget(lbNote);
  Layout->addWidget(Split, 1);
}

// Replaces one half only, so the two answers may come in either order. Either one is proof enough
// to hide the note.
void TPathView::SetStats(const TPathStats &Stats, bool Resolvers) {
  (Resolvers ? FResolvers : FLayers) = Stats;
  FLacking = false;
  Update();
}

void TPathView::Clear(bool Lacking) {
  FLayers = {};
  FResolvers = {};
  FLacking = Lacking;
  Update();
}

void TPathView::Update() {
  // Starts again from FLayers each time; appending to the previous FShown would repeat the
  // resolvers on every update. Layers come before resolvers.
  FShown = FLayers;
  FShown.Rows.insert(FShown.Rows.end(), FResolvers.Rows.begin(), FResolvers.Rows.end());
  FShown.Days.insert(FShown.Days.end(), FResolvers.Days.begin(), FResolvers.Days.end());
  lbNote->setVisible(FLacking);
  FModel->SetRows(FShown.Rows);
  ctPath->Load(FShown.Days);
}
