/*
 * Draws the period charts of speed, ping and loaded latency, and supplies the model and bar
 * painter of the downtime list. TTimeChart holds the axes, paging, panning, hints and the empty
 * message; a derived chart fills its series, sets the left axis and then calls ShowLastPage, which
 * fixes the limits that Pan obeys. Mouse moves go either to Pan, while dragging, or to the derived
 * HintAt. TDowntimeModel reads period data it does not own, so changes to that data belong between
 * BeginReload and EndReload. TDowntimeDelegate takes a bar's length and colour from the model's
 * own roles.
 */
#include "GUI.Main.Charts.h"

#include "Common.Formatter.h"
#include "Common.Types.h"

#include <QCategoryAxis>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLineSeries>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

const char *const EmptyChartText =
    "No data available. Please select a different host or adjust the time range.\r\n\r\nIf you "
    "have just installed the software, it may take some time to collect initial data.";

namespace {

// Ticks of the value axis until a derived chart sets a count that suits its range.
const int LeftTicks = 5;

// Rounds up to whole bytes, so a rate of 0.3 is formatted as 1 and not as nothing. Zero and
// negative rates give an empty text, which UpdateLeftLabels has to replace.
QString RateText(double BytesPerSecond) {
  if (BytesPerSecond <= 0)
    return {};
  return QString::fromStdString(
      Formatter->FormatRate(static_cast<uint64_t>(std::ceil(BytesPerSecond)), 0));
}

// Index of the point whose x is nearest to X in a series sorted by x.
int NearestByX(const QList<QPointF> &Points, double X) {
  // Finds the first point at or after X; the nearest is either that one or the one before it. With
  // points at 10 and 20, X = 14 gives the first and X = 15 the second, since a tie goes to the
  // later point. An X beyond the last point gives the last index. Points must not be empty, or the
  // result is -1.
  auto It = std::lower_bound(Points.begin(), Points.end(), X,
                             [](const QPointF &P, double V) { return P.x() < V; });
  int Index = static_cast<int>(It - Points.begin());
  if (Index >= Points.size())
    return Points.size() - 1;
  if (Index > 0 && X - Points[Index - 1].x() < Points[Index].x() - X)
    return Index - 1;
  return Index;
}

} // namespace

QString ShortDateTime(const QDateTime &Moment) {
  QLocale Locale;
  QString TimeFormat = Locale.timeFormat(QLocale::ShortFormat);
  TimeFormat.remove(":ss"); // the short time shows hours and minutes
  return Locale.toString(Moment.date(), QLocale::ShortFormat) + " " +
         Locale.toString(Moment.time(), TimeFormat);
}

TTimeChart::TTimeChart(const QString &LeftTitle, QWidget *Parent) : QChartView(Parent) {
  auto *Chart = new QChart;
  Chart->setMargins(QMargins(4, 4, 4, 4));
  Chart->legend()->setAlignment(Qt::AlignTop);
  Chart->legend()->setVisible(true);
  // The chart takes ownership of both axes through addAxis, and the view takes the chart through
  // setChart; FBottom and FLeft are only borrowed pointers.
  FBottom = new QDateTimeAxis;
  FBottom->setFormat("dd MMM<br>hh:mm");
  FBottom->setTitleText("Time");
  FBottom->setTitleVisible(false);
  FBottom->setTickCount(7);
  Chart->addAxis(FBottom, Qt::AlignBottom);
  FLeft = new QValueAxis;
  FLeft->setRange(0, 1);
  FLeft->setTickCount(LeftTicks);
  FLeft->setTitleText(LeftTitle);
  FLeft->setLabelFormat("%d");
  Chart->addAxis(FLeft, Qt::AlignLeft);
  QDateTime Now = QDateTime::currentDateTime();
  // The last day stands in as the range until ShowLastPage gets its first points.
  FBottom->setRange(Now.addDays(-1), Now);
  setChart(Chart);
  setRenderHint(QPainter::Antialiasing);
  // Without tracking, move events arrive only while a button is held, and hover hints would not
  // show.
  setMouseTracking(true);
  // Below this a legend of three series, the axis labels and a plot no longer fit together.
  setMinimumSize(MinimumWidth, MinimumHeight);
}

namespace {

// Indexed by TKind, so the order must follow the enum. The same holds for Lines in the constructor
// below.
const char *const LeftTitles[] = {"Speed", "Ping (ms)", "Latency under load (ms)"};

} // namespace

TPeriodChart::TPeriodChart(TKind Kind, QWidget *Parent)
    : TTimeChart(LeftTitles[Kind], Parent), FKind(Kind) {
  QChart *Chart = chart();
  struct TLine {
    const char *Title;
    TPeriodData::TSeries Data;
  };
  using S = TPeriodData::TSeries;
  const std::vector<TLine> Lines[] = {
      {{"Upload", S::srUpload}, {"Download", S::srDownload}},
      {{"Ping", S::srPing}, {"Jitter", S::srJitter}},
      {{"Idle", S::srIdle},
       {"Loaded download (p90)", S::srLoadedDown},
       {"Loaded upload (p90)", S::srLoadedUp}},
  };
  // FSeries and FData grow together: entry K of one belongs to entry K of the other, and Load and
  // ApplyColors rely on this order.
  for (const TLine &Line : Lines[Kind]) {
    auto *Series = new QLineSeries;
    Series->setName(Line.Title);
    Series->setPointsVisible(true);
    Chart->addSeries(Series);
    FSeries.push_back(Series);
    FData.push_back(Line.Data);
  }
  // A null FLeftLabels tells UpdateLeftLabels and LeftLabels that the value axis draws its own
  // labels, so it must be set before the call at the end.
  FLeftLabels = nullptr;
  if (Kind == ckSpeed) {
    // A value axis cannot format its labels through FormatRate; a category axis on the same
    // range carries the texts and the value axis only the grid.
    FLeftLabels = new QCategoryAxis;
    FLeftLabels->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    FLeftLabels->setTitleText("Speed");
    FLeftLabels->setGridLineVisible(false);
    FLeft->setLabelsVisible(false);
    FLeft->setTitleVisible(false);
    Chart->addAxis(FLeftLabels, Qt::AlignLeft);
  }
  // A series can be attached only to axes of the chart it is in, so this follows addSeries and
  // addAxis. The category axis is not attached to a series; UpdateLeftLabels keeps its range equal
  // to that of FLeft.
  for (QLineSeries *Series : FSeries) {
    Series->attachAxis(FBottom);
    Series->attachAxis(FLeft);
  }
  ApplyColors(ColorSchemes()[0].Colors());
  UpdateLeftLabels();
}

bool TPeriodChart::Empty() const {
  return std::all_of(FSeries.begin(), FSeries.end(),
                     [](const QLineSeries *Series) { return Series->count() == 0; });
}

void TPeriodChart::Load(const TPeriodData &Data) {
  for (size_t K = 0; K < FSeries.size(); ++K) {
    const auto &Points = Data.Points(FData[K]);
    FSeries[K]->replace(QList<QPointF>(Points.begin(), Points.end()));
    // HintAt derives its reach from this size, so the area that reacts to the mouse grows and
    // shrinks with the marker.
    FSeries[K]->setMarkerSize(Data.MarkerSize(FData[K]));
  }
  // The axis fits the data shown: a slow device after a fast one is not drawn flat.
  const double Maxima[] = {static_cast<double>(Data.SpeedAxisMax()), Data.PingAxisMax(),
                           Data.LatencyAxisMax()};
  // Without positive values the axis runs to 1, because a range from 0 to 0 has no height to draw
  // in.
  double Top = Maxima[FKind] > 0 ? Maxima[FKind] : 1;
  // Labels depend on the range alone and are rebuilt only when it changes.
  if (FLeft->max() != Top || FLeft->min() != 0) {
    FLeft->setRange(0, Top);
    UpdateLeftLabels();
  }
  // The series with the most points spans the tests (an idle latency may be missing).
  TPeriodData::TSeries Longest = FData[0];
  for (TPeriodData::TSeries Series : FData)
    if (Data.Points(Series).size() > Data.Points(Longest).size())
      Longest = Series;
  std::vector<double> X;
  for (const QPointF &Point : Data.Points(Longest))
    X.push_back(Point.x());
  ShowLastPage(X);
}

// X must be ascending, since its ends are taken as the first and last moment. When X is empty the
// axis keeps its range and only a repaint follows, which lets the empty message appear.
void TTimeChart::ShowLastPage(const std::vector<double> &X) {
  if (!X.empty()) {
    FFirstX = X.front();
    FLastX = X.back();
    // One page of points, the most recent ones, on whole steps of the clock.
    size_t From = X.size() > PointsPerPage ? X.size() - PointsPerPage : 0;
    TTimeAxisRange Range =
        NiceTimeRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(X[From])),
                      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(FLastX)));
    FBottom->setTickCount(Range.Ticks);
    FBottom->setRange(Range.Lo, Range.Hi);
    // The rounded page can reach past the data. The pan limits are widened to include it, so that
    // the page just shown lies within them.
    FFirstX = std::min(FFirstX, static_cast<double>(Range.Lo.toMSecsSinceEpoch()));
    FLastX = std::max(FLastX, static_cast<double>(Range.Hi.toMSecsSinceEpoch()));
  }
  viewport()->update();
}

void TPeriodChart::UpdateLeftLabels() {
  if (!FLeftLabels) {
    // Labels get the decimals their steps need: 0, 0.1, 0.2, 0.3 below a millisecond.
    const int Ticks = ValueAxisTickCount(FLeft->max());
    FLeft->setTickCount(Ticks);
    FLeft->setLabelFormat(QString("%.%1f").arg(AxisLabelDecimals(FLeft->max(), Ticks)));
    return;
  }
  // Categories are appended, so the old ones must go first. The loop runs over a list returned by
  // value, which removing labels does not disturb.
  for (const QString &Label : FLeftLabels->categoriesLabels())
    FLeftLabels->remove(Label);
  double Max = FLeft->max();
  // The labels show bits: round steps of the bit rate.
  int Ticks = AxisTickCount(static_cast<int64_t>(Max) * 8);
  FLeft->setTickCount(Ticks);
  FLeftLabels->setRange(0, Max);
  for (int K = 0; K < Ticks; ++K) {
    // Ticks include both ends: a Max of 1000 with 5 ticks puts labels at 0, 250, 500, 750 and
    // 1000, on the grid lines of FLeft.
    double Value = Max * K / (Ticks - 1);
    // Labels must be distinct; an empty label for 0 becomes a single space.
    QString Text = RateText(Value);
    FLeftLabels->append(Text.isEmpty() ? QString(" ") : Text, Value);
  }
}

// For a value axis the texts are computed again with the decimals and spacing of UpdateLeftLabels,
// so the two must change together. A top of 0.3 with four ticks and one decimal gives 0.0, 0.1,
// 0.2 and 0.3.
QStringList TPeriodChart::LeftLabels() const {
  if (FLeftLabels)
    return FLeftLabels->categoriesLabels();
  QStringList Labels;
  const int Ticks = FLeft->tickCount();
  const int Decimals = AxisLabelDecimals(FLeft->max(), Ticks);
  for (int K = 0; K < Ticks; ++K)
    Labels << QString::asprintf("%.*f", Decimals, FLeft->max() * K / (Ticks - 1));
  return Labels;
}

void TTimeChart::ApplyBackColors(const TChartColors &Colors) {
  // Kept because drawForeground paints the empty message with these colours later.
  FColors = Colors;
  chart()->setPlotAreaBackgroundVisible(true);
  chart()->setPlotAreaBackgroundBrush(Colors.BackColor);
  chart()->setPlotAreaBackgroundPen(Qt::NoPen);
}

void TPeriodChart::ApplyColors(const TChartColors &Colors) {
  ApplyBackColors(Colors);
  // Upload and ping take the send colour, download and jitter the receive colour; the idle
  // latency under load takes the text colour, which stands out from the background.
  std::vector<QColor> Line = {Colors.SendColor, Colors.RecvColor};
  // One colour for each series, in the order of Lines in the constructor; a kind with more series
  // needs a longer list here.
  if (FKind == ckLoaded)
    Line = {Colors.TextColor, Colors.RecvColor, Colors.SendColor};
  for (size_t K = 0; K < FSeries.size(); ++K) {
    QPen Pen(Line[K], 4);
    Pen.setCapStyle(Qt::RoundCap);
    Pen.setJoinStyle(Qt::RoundJoin);
    FSeries[K]->setPen(Pen);
    FSeries[K]->setBrush(Line[K]);
    // Changes only the colour of the pen, so the width and round ends set above remain.
    FSeries[K]->setColor(Line[K]);
  }
  viewport()->update();
}

void TTimeChart::ApplyStyleColors(const QColor &Window, const QColor &Text) {
  chart()->setBackgroundBrush(Window);
  chart()->legend()->setLabelColor(Text);
  chart()->legend()->setBrush(Window);
  // Covers the category axis of the speed chart too, as it walks all axes of the chart.
  for (QAbstractAxis *Axis : chart()->axes()) {
    Axis->setLabelsColor(Text);
    Axis->setTitleBrush(Text);
  }
}

QString TPeriodChart::ValueText(double Y) const {
  if (FKind == ckSpeed)
    return RateText(Y);
  // Rounds up, so 12.2 shows as 13ms and a ping below one millisecond does not show as 0ms.
  return QString::asprintf("%dms", static_cast<int>(std::ceil(Y)));
}

int TTimeChart::PointAt(const QPoint &Position, const QList<QPointF> &Points,
                        QAbstractSeries *Series, double Reach, bool YToo) const {
  if (Points.isEmpty())
    return -1;
  // Position is in view pixels; it passes through the scene into chart coordinates before it can
  // become a value.
  QPointF Local = chart()->mapFromScene(mapToScene(Position));
  QPointF Value = chart()->mapToValue(Local, Series);
  int Index = NearestByX(Points, Value.x());
  // The nearest point is chosen by time, but Reach is in pixels, so the point is mapped back to
  // the screen. This keeps the reach the same for any time span.
  QPointF Pixel = chart()->mapToPosition(Points[Index], Series);
  if (std::abs(Pixel.x() - Local.x()) > Reach || (YToo && std::abs(Pixel.y() - Local.y()) > Reach))
    return -1;
  return Index;
}

QString TPeriodChart::HintAt(const QPoint &Position) const {
  for (QLineSeries *Series : FSeries) {
    if (!Series->isVisible())
      continue;
    const QList<QPointF> Points = Series->points();
    // Half the marker plus 3 pixels: a marker of 8 reacts within 7 pixels in each direction. The
    // first visible series that matches wins where points overlap.
    int Index = PointAt(Position, Points, Series, Series->markerSize() / 2 + 3, true);
    if (Index >= 0) {
      QDateTime Moment = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Points[Index].x()));
      return Series->name() + ": " + ValueText(Points[Index].y()) + "\r\n" + ShortDateTime(Moment);
    }
  }
  return {};
}

// A positive DeltaMs moves the view to later times. The width of the view is kept: with limits 0
// to 1000, a view of 500 to 900 moved by 300 would be 800 to 1200 and becomes 600 to 1000.
void TTimeChart::Pan(double DeltaMs) {
  if (Empty())
    return;
  double Lo = FBottom->min().toMSecsSinceEpoch() + DeltaMs;
  double Hi = FBottom->max().toMSecsSinceEpoch() + DeltaMs;
  double Width = Hi - Lo;
  // The view stays on the data: clamp to the first and last point.
  if (Lo < FFirstX) {
    // A view that already starts before the limit stays where it is and does not jump.
    Lo = std::min(FFirstX, FBottom->min().toMSecsSinceEpoch() * 1.0);
    Hi = Lo + Width;
  }
  if (Hi > FLastX) {
    Hi = std::max(FLastX, FBottom->max().toMSecsSinceEpoch() * 1.0);
    Lo = Hi - Width;
  }
  FBottom->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Lo)),
                    QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Hi)));
}

void TTimeChart::mousePressEvent(QMouseEvent *Event) {
  if (Event->button() == Qt::LeftButton) {
    FDragging = true;
    FDragFrom = Event->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
  }
  QChartView::mousePressEvent(Event);
}

void TTimeChart::mouseMoveEvent(QMouseEvent *Event) {
  QPoint Position = Event->position().toPoint();
  if (FDragging) {
    double PlotWidth = chart()->plotArea().width();
    if (PlotWidth > 0) {
      double Span = FBottom->max().toMSecsSinceEpoch() - FBottom->min().toMSecsSinceEpoch();
      // The minus makes the plot follow the pointer: dragging right shows earlier times. On a plot
      // 600 pixels wide that spans a day, 10 pixels to the right pan back 24 minutes.
      Pan(-(Position.x() - FDragFrom.x()) * Span / PlotWidth);
    }
    // Each move pans by the step since the last one, so the start point must advance, even when
    // the plot has no width.
    FDragFrom = Position;
  }
  QString Hint = FDragging ? QString() : HintAt(Position);
  if (Hint.isEmpty())
    QToolTip::hideText();
  else
    QToolTip::showText(Event->globalPosition().toPoint(), QString(Hint).replace("\r\n", "\n"),
                       this);
  QChartView::mouseMoveEvent(Event);
}

void TTimeChart::mouseReleaseEvent(QMouseEvent *Event) {
  if (Event->button() == Qt::LeftButton) {
    FDragging = false;
    unsetCursor();
  }
  QChartView::mouseReleaseEvent(Event);
}

void TTimeChart::drawForeground(QPainter *Painter, const QRectF &Rect) {
  // The base class paints first, so that the message covers the grid inside the plot area.
  QChartView::drawForeground(Painter, Rect);
  if (!Empty())
    return;
  Painter->save();
  QRectF Area = chart()->plotArea();
  Painter->fillRect(Area, FColors.BackColor);
  QFont Bold = font();
  Bold.setBold(true);
  Painter->setFont(Bold);
  Painter->setPen(FColors.TextColor);
  QString Text = QString(EmptyChartText).replace("\r\n", "\n");
  Painter->drawText(Area.adjusted(12, 0, -12, 0), Qt::AlignCenter | Qt::TextWordWrap, Text);
  Painter->restore();
}

TDowntimeModel::TDowntimeModel(const TPeriodData &Data, QObject *Parent)
    : QAbstractTableModel(Parent), FData(Data) {}

// Closes the reset opened by BeginReload. New outages come through SetOutages afterwards; until
// then the rows are built without them.
void TDowntimeModel::EndReload() {
  FOutages.reset(); // they belong to the period data before
  BuildRows();
  endResetModel();
}

void TDowntimeModel::SetOutages(std::optional<std::vector<TOutageItem>> Outages) {
  beginResetModel();
  FOutages = std::move(Outages);
  BuildRows();
  endResetModel();
}

// Must run inside a model reset, since it replaces the rows without telling the views.
void TDowntimeModel::BuildRows() {
  std::vector<const TDownItem *> Downs;
  for (const auto &[Index, Item] : FData.DownDict())
    Downs.push_back(Item.get());
  FRows = DowntimeRows(Downs, FOutages);
  FMaxDuration = FData.MaxDowntime();
  // A row can last longer than the longest item of the dictionary. Taking the maximum over the
  // rows too keeps each bar within its cell.
  for (const TDowntimeRow &Row : FRows)
    FMaxDuration = std::max(FMaxDuration, Row.Duration);
}

int TDowntimeModel::rowCount(const QModelIndex &Parent) const {
  // A valid parent is a cell, and cells of a table have no children.
  return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TDowntimeModel::columnCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TDowntimeModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
    return {};
  static const char *const Headers[ColumnCount] = {"Date/Time", "Duration", "Where"};
  return Section >= 0 && Section < ColumnCount ? QString(Headers[Section]) : QVariant();
}

QVariant TDowntimeModel::data(const QModelIndex &Index, int Role) const {
  if (!Index.isValid() || Index.row() < 0 || Index.row() >= rowCount())
    return {};
  const TDowntimeRow &Row = FRows[static_cast<size_t>(Index.row())];
  const int Column = Index.column();
  switch (Role) {
  case Qt::DisplayRole:
    if (Column == colDateTime)
      return ShortDateTime(Row.Moment);
    if (Column == colDuration)
      return QString::fromStdString(DurationText(Row.Duration));
    return QString::fromStdString(Row.Where);
  case Qt::ToolTipRole:
    return Column == colWhere && !Row.Shares.empty() ? QString::fromStdString(Row.Shares)
                                                     : QVariant();
  // Sorting needs the raw moment and number: as text, 10 would come before 9.
  case SortRole:
    if (Column == colDateTime)
      return Row.Moment;
    if (Column == colDuration)
      return Row.Duration;
    return QString::fromStdString(Row.Where);
  case BarRole:
    // Packs the duration as x and the longest duration as y, so the delegate gets both in one
    // value; paint unpacks them in this order.
    return Column == colDuration ? QVariant(QPoint(Row.Duration, FMaxDuration)) : QVariant();
  case DnsRole:
    return Row.Dns;
  }
  return {};
}

// The longest downtime fills the cell less a border of one pixel. In a cell 102 wide, 30 of 120
// gives a bar of 25 pixels; a share that rounds to 0 pixels gives no bar.
QRect TDowntimeDelegate::BarRect(const QRect &Cell, int Duration, int MaxDuration) {
  if (Duration <= 0 || MaxDuration <= 0)
    return {};
  QRect Inner = Cell.adjusted(1, 1, -1, -1);
  int Width =
      static_cast<int>(std::lround(static_cast<double>(Inner.width()) * Duration / MaxDuration));
  if (Width <= 0)
    return {};
  Inner.setWidth(Width);
  return Inner;
}

void TDowntimeDelegate::paint(QPainter *Painter, const QStyleOptionViewItem &Option,
                              const QModelIndex &Index) const {
  QVariant Bar = Index.data(TDowntimeModel::BarRole);
  if (Bar.isValid()) {
    QPoint Values = Bar.toPoint();
    QRect Rect = BarRect(Option.rect, Values.x(), Values.y());
    if (!Rect.isEmpty()) {
      Painter->save();
      Painter->setRenderHint(QPainter::Antialiasing);
      if (Index.data(TDowntimeModel::DnsRole).toBool()) {
        Painter->setPen(FDark ? QColor(255, 190, 70) : QColor(255, 204, 120));
        Painter->setBrush(FDark ? QColor(200, 130, 20) : QColor(255, 178, 60));
      } else {
        Painter->setPen(FDark ? QColor(255, 69, 90) : QColor(255, 153, 153));
        Painter->setBrush(FDark ? QColor(200, 40, 60) : QColor(255, 102, 102));
      }
      // The half pixel puts the one-pixel outline on pixel centres, which keeps it sharp under
      // antialiasing.
      Painter->drawRoundedRect(QRectF(Rect).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
      Painter->restore();
    }
  }
  // The text comes last so that it lies over the bar; the painter was restored, so it does not
  // inherit the bar's pen.
  QStyledItemDelegate::paint(Painter, Option, Index);
}
