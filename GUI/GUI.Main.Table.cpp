/*
 * Holds the devices of the main table and works out what their cells show. The view asks data()
 * for a role, and data() reads the device afresh and passes the work to the text, sort, rating or
 * tooltip functions. The proxy filters on the name's display text and orders rows by SortRole,
 * while the delegate paints stars from RatingRole and fades them by StaleRole. As nothing is
 * cached, a change in a device needs DeviceChanged to make the view ask again. The model owns its
 * devices, so a pointer from Device() lasts until its row is replaced or removed.
 */
#include "GUI.Main.Table.h"

#include "Common.Formatter.h"
#include "GUI.Main.Charts.h"
#include "GUI.Main.Period.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Indexed by TColumn, like Widths below: a new column needs an entry in both, at the place it has
// in the enum. headerData decodes these as Latin-1.
const char *const Headers[TDeviceTableModel::ColumnCount] = {
    "Name",     "Upload", "Download", "Ping",        "Jitter", "Loss",
    "Downtime", "Status", "Rating",   "Loaded ping", "Grade",  "Data used"};
const int Widths[TDeviceTableModel::ColumnCount] = {100, 80,  80,  60, 80, 50,
                                                    80,  120, 100, 80, 50, 80};
const char *const NotMeasured = "\u2014"; // an em dash

// Score from 1 to 5 for a value where smaller is better: Limits are the largest values that
// still earn 5, 4, 3 and 2.
template <typename T> int ScoreAtMost(T Value, const T (&Limits)[4]) {
  // The first match wins, so Limits must ascend. A ping of 60 against 19, 49, 99, 150 passes at K
  // = 2 and scores 3.
  for (int K = 0; K < 4; ++K)
    if (Value <= Limits[K])
      return 5 - K;
  return 1;
}

// Score for a value where larger is better: Limits are the smallest values that earn 5 .. 2.
int ScoreAtLeast(int64_t Value, const int64_t (&Limits)[4]) {
  // Here Limits must descend: 60 Mbit/s against 100, 50, 20, 5 passes at K = 1 and scores 4.
  for (int K = 0; K < 4; ++K)
    if (Value >= Limits[K])
      return 5 - K;
  return 1;
}

// Whole Mbit/s, ties to even; a missing speed counts as the best possible.
int64_t Mbits(int64_t BytesPerSecond) {
  if (BytesPerSecond <= 0)
    return INT_MAX;
  // 12,500,000 bytes per second give 100; 312,500 give 2.5, which rounds to 2.
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(BytesPerSecond) * 8 / 1e6));
}

// Rounding comes before scoring, so a ping of 19.4 still earns 5, while 19.5 becomes 20 and earns
// 4.
int64_t RoundEven(double V) {
  return static_cast<int64_t>(std::nearbyint(V));
}

} // namespace

void LoadConsoleResources() {
  // The static's initializer runs once, however often this is called. The function stays outside
  // the anonymous namespace because Q_INIT_RESOURCE cannot be used inside a namespace.
  static const bool Loaded = [] {
    Q_INIT_RESOURCE(MainWindow);
    return true;
  }();
  (void)Loaded;
}

int TPeriodValues::DowntimePerDay() const {
  // Both end days count, hence the + 1 below: from the 1st to the 7th is 6 days apart but 7 days
  // of data, so 7000 s become 1000 s per day. Without valid dates the divisor is 1.
  int64_t Days = (MinDay.isValid() && MaxDay.isValid()) ? std::abs(MinDay.daysTo(MaxDay)) : 0;
  return static_cast<int>(Downtime / (Days + 1));
}

int ComputeRating(const TPeriodValues &Period) {
  // Units differ by row: ping and jitter in ms, speeds in Mbit/s, loss in percent (not the stored
  // fraction), downtime in seconds per day.
  const int64_t PingLimits[4] = {19, 49, 99, 150};
  const int64_t JitterLimits[4] = {9, 19, 29, 49};
  const int64_t DownloadLimits[4] = {100, 50, 20, 5};
  const int64_t UploadLimits[4] = {20, 10, 5, 1};
  const double LossLimits[4] = {0.01, 0.1, 0.5, 1};
  const int64_t DowntimeLimits[4] = {30, 300, 900, 3600};
  int Scores[6] = {
      ScoreAtMost(RoundEven(Period.Ping), PingLimits),
      ScoreAtMost(RoundEven(Period.Jitter), JitterLimits),
      ScoreAtLeast(Mbits(Period.MaxIn), DownloadLimits),
      ScoreAtLeast(Mbits(Period.MaxOut), UploadLimits),
      ScoreAtMost(Period.LossPercent(), LossLimits),
      ScoreAtMost(static_cast<int64_t>(Period.DowntimePerDay()), DowntimeLimits),
  };
  // One bad figure decides the result: scores of 5, 5, 4, 5, 3, 5 rate 3.
  int Rating = 5;
  for (int Score : Scores)
    Rating = std::min(Rating, Score);
  return Rating;
}

std::string PingText(double Ms) {
  if (Ms <= 0)
    return {};
  // Rounding up keeps a measured ping from showing as 0: 0.2 becomes "1ms" and 12.1 becomes
  // "13ms".
  return Format("%dms", static_cast<int>(std::ceil(Ms)));
}

std::string LossText(double Loss) {
  if (Loss <= 0)
    return {};
  // 0.0125 shows as "1.25%"; a positive loss too small for two decimals shows as "0.00%", not as
  // an empty cell.
  return Format("%.2f%%", Loss * 100);
}

std::string StatusText(TTestState State, int NextTest) {
  // Zero silences the text in every test state; TestAndReachText passes it to get the reach note
  // alone.
  if (NextTest == 0)
    return {};
  switch (State) {
  case tsIdle:
    // Rounds up to whole minutes: 60 s show as 1m and 61 s as 2m.
    return Format("Next test: %dm", (NextTest + 59) / 60);
  case tsUpload:
    return "Uploading...";
  case tsDownload:
    return "Downloading...";
  }
  return {};
}

namespace {

std::string TestAndReachText(const ITableDevice &Device) {
  const std::string Budget = Device.BudgetNote();
  // A running test keeps its progress text even when there is a budget note; the note replaces
  // only the idle countdown.
  if (Device.TestState() != tsIdle || Budget.empty())
    return StatusText(Device.TestState(), Device.NextTest(), Device.ReachNote());
  const std::string Reach = StatusText(tsIdle, 0, Device.ReachNote());
  return Reach.empty() ? Budget : Budget + "; " + Reach;
}

} // namespace

std::string StatusText(const ITableDevice &Device) {
  // No countdown to a test that an unreachable agent cannot be asked about.
  if (Device.State() != TRowState::Ready)
    return {};
  const std::string Text = TestAndReachText(Device);
  const std::string Outage = Device.OutageNote();
  if (Outage.empty())
    return Text;
  // With all parts present and no test running, the order is outage, budget, reach, parted by ";
  // ".
  return Text.empty() ? Outage : Outage + "; " + Text;
}

std::string DataUsedText(int64_t Bytes) {
  if (Bytes < 0)
    return NotMeasured; // the agent does not say
  return Format("%.1f GB", static_cast<double>(Bytes) / 1e9);
}

std::string StatusText(TTestState State, int NextTest, const std::string &ReachNote) {
  std::string Text = StatusText(State, NextTest);
  if (ReachNote.empty())
    return Text;
  // The separator appears only after a test text: "Next test: 5m; Up (IPv6 down)", but just "Up
  // (IPv6 down)" without one.
  return Text + (Text.empty() ? "" : "; ") + "Up (" + ReachNote + ")";
}

std::string LoadedPingText(const TLoadedValues &Values) {
  if (!Values.Measured)
    return NotMeasured;
  // An agent that measures but has no value yet gets an empty cell, as opposed to the dash above.
  return Values.LoadedP90 ? PingText(*Values.LoadedP90) : std::string();
}

std::string GradeText(const TLoadedValues &Values) {
  return Values.Measured ? Values.Grade : NotMeasured;
}

// The rating and the data used count as figures too, so they are also greyed and dated when the
// device is not ready.
bool IsFigureColumn(int Column) {
  return Column != TDeviceTableModel::colName && Column != TDeviceTableModel::colStatus;
}

QString CellToolTip(const ITableDevice &Device, int Column) {
  if (Device.State() == TRowState::Ready)
    return {};
  const QString Reason = QString::fromStdString(Device.FailureText());
  QStringList Lines;
  const QDateTime Answer = Device.LastAnswer();
  // The name and status cells get no date, but they still get the reason below.
  if (IsFigureColumn(Column) && Answer.isValid())
    Lines << "as of " + ShortDateTime(Answer);
  if (!Reason.isEmpty())
    Lines << Reason;
  return Lines.join('\n');
}

const char *TDeviceTableModel::Header(int Column) {
  // Column is not checked here or in DefaultWidth; it must lie between 0 and ColumnCount - 1.
  return Headers[Column];
}

int TDeviceTableModel::DefaultWidth(int Column) {
  return Widths[Column];
}

TDeviceTableModel::~TDeviceTableModel() = default;

int TDeviceTableModel::rowCount(const QModelIndex &Parent) const {
  // A valid parent is a cell, and cells have no children; returning the count there would make a
  // tree view nest the table inside each row.
  return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TDeviceTableModel::columnCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TDeviceTableModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Section < 0 || Section >= ColumnCount)
    return {};
  if (Role == Qt::DisplayRole)
    return QString::fromLatin1(Headers[Section]);
  return {};
}

QVariant TDeviceTableModel::data(const QModelIndex &Index, int Role) const {
  if (!Index.isValid() || Index.row() >= rowCount())
    return {};
  const ITableDevice &Device = *FRows[Index.row()];
  switch (Role) {
  case Qt::DisplayRole:
    return DisplayData(Device, Index.column());
  case Qt::DecorationRole:
    if (Index.column() == colName)
      return StateIcon(Device.State());
    return {};
  case Qt::TextAlignmentRole:
    if (Index.column() == colName || Index.column() == colStatus)
      return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  case SortRole:
    return SortData(Device, Index.column());
  case RatingRole: {
    TPeriodValues Period = Device.Period();
    // ComputeRating scores a missing ping or speed as 5, so without this test a device with no
    // data would show stars for it. The delegate paints nothing for 0.
    if (Period.Ping > 0 && Period.MaxOut > 0 && Period.MaxIn > 0)
      return ComputeRating(Period);
    return 0;
  }
  case StateRole:
    return static_cast<int>(Device.State());
  case StaleRole:
    return Device.State() != TRowState::Ready;
  case Qt::ForegroundRole:
    // The last figures of an agent that cannot be reached stay, greyed.
    if (Device.State() != TRowState::Ready && IsFigureColumn(Index.column()))
      return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
    return {};
  case Qt::ToolTipRole:
    return ToolTip(Device, Index.column());
  }
  return {};
}

bool TDeviceTableModel::NameShared(const ITableDevice &Device) const {
  const std::string Name = Device.DisplayText();
  // The device itself is excluded by address, as its own name would always match.
  return std::any_of(FRows.begin(), FRows.end(), [&](const auto &Other) {
    return Other.get() != &Device && Other->DisplayText() == Name;
  });
}

QVariant TDeviceTableModel::ToolTip(const ITableDevice &Device, int Column) const {
  QString Tip = CellToolTip(Device, Column);
  // Two agents on one machine carry its name: the address tells them apart.
  if (Column == colName && !Device.Address().empty() && NameShared(Device))
    Tip = QString::fromStdString(Device.Address()) + (Tip.isEmpty() ? "" : "\n") + Tip;
  // An invalid QVariant tells the view that the cell has no tooltip.
  return Tip.isEmpty() ? QVariant() : QVariant(Tip);
}

QVariant TDeviceTableModel::DisplayData(const ITableDevice &Device, int Column) const {
  auto Text = [](const std::string &S) { return QString::fromStdString(S); };
  // A figure of 0 or less means no data for the speeds, ping, jitter, loss and downtime, and
  // leaves the cell blank.
  TPeriodValues Period = Device.Period();
  switch (static_cast<TColumn>(Column)) {
  case colName:
    return Text(Device.DisplayText());
  case colUpload:
    return Period.MaxOut > 0 ? Text(Formatter->FormatRate(Period.MaxOut, 0)) : QString();
  case colDownload:
    return Period.MaxIn > 0 ? Text(Formatter->FormatRate(Period.MaxIn, 0)) : QString();
  case colPing:
    return Text(PingText(Period.Ping));
  case colJitter:
    return Text(PingText(Period.Jitter));
  case colLoss:
    return Text(LossText(Period.Loss));
  case colDowntime:
    return Period.Downtime > 0 ? Text(DurationText(Period.Downtime)) : QString();
  case colStatus:
    return Text(StatusText(Device));
  case colLoadedPing:
    return Text(LoadedPingText(Device.Loaded()));
  case colGrade:
    return Text(GradeText(Device.Loaded()));
  case colDataUsed:
    return Text(DataUsedText(Device.DataUsed()));
  // The rating has no text, because TRatingDelegate draws stars in its cell.
  case colRating:
  case ColumnCount:
    break;
  }
  return {};
}

// Hands out raw values because the texts would sort wrongly: "10ms" comes before "9ms" as a
// string.
QVariant TDeviceTableModel::SortData(const ITableDevice &Device, int Column) const {
  TPeriodValues Period = Device.Period();
  switch (static_cast<TColumn>(Column)) {
  case colName:
    return QString::fromStdString(Device.DisplayText());
  case colUpload:
    // Where int64_t is long, QVariant has no constructor that fits it exactly, so the type is
    // named.
    return QVariant::fromValue<qint64>(Period.MaxOut);
  case colDownload:
    return QVariant::fromValue<qint64>(Period.MaxIn);
  case colPing:
    return Period.Ping;
  case colJitter:
    return Period.Jitter;
  case colLoss:
    return Period.Loss;
  case colDowntime:
    return Period.Downtime;
  case colRating:
    return ComputeRating(Period);
  case colLoadedPing:
    // -1 puts devices without a value below any measured one.
    return Device.Loaded().LoadedP90.value_or(-1);
  case colGrade:
    return GradeRank(Device.Loaded().Grade);
  case colDataUsed:
    return QVariant::fromValue<qint64>(Device.DataUsed());
  // The status has no sort value, and lessThan treats its rows as equal.
  case colStatus:
  case ColumnCount:
    break;
  }
  return {};
}

int TDeviceTableModel::AddDevice(std::unique_ptr<ITableDevice> Device) {
  int Row = rowCount();
  // The announced row is the count before the insertion, so the new device lands at the end and
  // existing row numbers stay valid.
  beginInsertRows({}, Row, Row);
  FRows.push_back(std::move(Device));
  endInsertRows();
  return Row;
}

void TDeviceTableModel::ReplaceDevice(int Row, std::unique_ptr<ITableDevice> Device) {
  // The assignment frees the old device, so pointers to it are dead before the view repaints. The
  // row count does not change, which is why dataChanged is enough. A Row out of range throws.
  FRows.at(Row) = std::move(Device);
  emit dataChanged(index(Row, 0), index(Row, ColumnCount - 1));
}

void TDeviceTableModel::RemoveRow(int Row) {
  beginRemoveRows({}, Row, Row);
  // Moved out first, so that erase drops an empty pointer and the device outlives endRemoveRows.
  std::unique_ptr<ITableDevice> Removed = std::move(FRows.at(Row));
  FRows.erase(FRows.begin() + Row);
  endRemoveRows();
  Removed.reset(); // after the view let go of the row; stops the device's worker
}

// Compares addresses without dereferencing Device, so a pointer whose row is gone simply yields
// -1.
int TDeviceTableModel::RowOf(const ITableDevice *Device) const {
  for (size_t K = 0; K < FRows.size(); ++K)
    if (FRows[K].get() == Device)
      return static_cast<int>(K);
  return -1;
}

void TDeviceTableModel::DeviceChanged(const ITableDevice *Device) {
  // An empty table has no last row, and the range below would end in row -1.
  if (FRows.empty())
    return;
  if (!Device) {
    emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
    return;
  }
  int Row = RowOf(Device);
  // News of a device that has already left the table is dropped here.
  if (Row >= 0)
    emit dataChanged(index(Row, 0), index(Row, ColumnCount - 1));
}

void TDeviceTableProxy::SetFindText(const QString &Text) {
  // Typing that leaves the text unchanged does not filter the rows again.
  if (Text == FFindText)
    return;
  FFindText = Text;
  invalidateRowsFilter();
}

bool TDeviceTableProxy::filterAcceptsRow(int SourceRow, const QModelIndex &SourceParent) const {
  if (FFindText.isEmpty())
    return true;
  // Matches the name as displayed, whatever column the table is sorted by.
  QModelIndex Name = sourceModel()->index(SourceRow, TDeviceTableModel::colName, SourceParent);
  return Name.data(Qt::DisplayRole).toString().contains(FFindText, Qt::CaseInsensitive);
}

bool TDeviceTableProxy::lessThan(const QModelIndex &Left, const QModelIndex &Right) const {
  QVariant A = Left.data(TDeviceTableModel::SortRole);
  QVariant B = Right.data(TDeviceTableModel::SortRole);
  // SortData puts a different type in each column, so the conversion must match it; a new column
  // needs a case in both functions.
  switch (static_cast<TDeviceTableModel::TColumn>(Left.column())) {
  case TDeviceTableModel::colName:
    return CompareNatural(A.toString().toStdString(), B.toString().toStdString()) < 0;
  case TDeviceTableModel::colUpload:
  case TDeviceTableModel::colDownload:
  case TDeviceTableModel::colDataUsed:
    return A.toLongLong() < B.toLongLong();
  case TDeviceTableModel::colPing:
  case TDeviceTableModel::colJitter:
  case TDeviceTableModel::colLoss:
  case TDeviceTableModel::colLoadedPing:
    return A.toDouble() < B.toDouble();
  case TDeviceTableModel::colDowntime:
  case TDeviceTableModel::colRating:
  case TDeviceTableModel::colGrade:
    return A.toInt() < B.toInt();
  case TDeviceTableModel::colStatus:
  case TDeviceTableModel::ColumnCount:
    break;
  }
  // False in both directions makes two rows equal, so sorting by status does not rank them.
  return false;
}

std::vector<QRect> TRatingDelegate::StarRects(const QRect &Cell, int Rating) {
  QRect Inner = Cell.adjusted(4, 4, -4, -4);
  // Stars sit side by side from the left. With room to spare the pitch is the height plus 3, so
  // square stars stand 3 pixels apart: a 100 x 20 cell leaves 92 x 12 inside, and min(18.4, 15) is
  // 15. A narrow cell shares its width among five instead.
  double Pitch = std::min(Inner.width() / 5.0, Inner.height() + 3.0);
  std::vector<QRect> Rects;
  for (int K = 0; K < std::min(Rating, 5); ++K) {
    int Left = Inner.left() + static_cast<int>(std::lround(K * Pitch));
    // Rounding the edges rather than the widths makes neighbours meet: at a pitch of 10.4 the
    // first star spans 0 to 9 and the second 10 to 20. QRect includes both corners, hence Right -
    // 1 below.
    int Right = Inner.left() + static_cast<int>(std::lround(K * Pitch + Pitch));
    Rects.emplace_back(QPoint(Left, Inner.top()), QPoint(Right - 1, Inner.bottom()));
  }
  return Rects;
}

void TRatingDelegate::paint(QPainter *Painter, const QStyleOptionViewItem &Option,
                            const QModelIndex &Index) const {
  // Draws the background and selection first, so that the stars lie on top.
  QStyledItemDelegate::paint(Painter, Option, Index);
  int Rating = Index.data(TDeviceTableModel::RatingRole).toInt();
  if (Rating <= 0)
    return;
  LoadConsoleResources();
  LoadConsoleResources();
  // Parsed once and kept for later paints, so the resources must be registered before this line
  // first runs.
  static QSvgRenderer Star(QStringLiteral(":/icons/star.svg"));
  // The view uses the same painter for other cells, which would inherit the opacity without save
  // and restore.
  Painter->save();
  if (Index.data(TDeviceTableModel::StaleRole).toBool())
    Painter->setOpacity(0.35); // the stars of figures that are not current
  Painter->setRenderHint(QPainter::Antialiasing);
  for (const QRect &Rect : StarRects(Option.rect, Rating)) {
    // Scaled proportionally: a square as large as the rectangle allows, centred in it.
    int Side = std::min(Rect.width(), Rect.height());
    QRect Square(0, 0, Side, Side);
    Square.moveCenter(Rect.center());
    Star.render(Painter, Square);
  }
  Painter->restore();
}

int TableRowHeight() {
  int Small = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
  // A 16 pixel icon gives a 20 pixel row; a fractional result rounds up.
  return static_cast<int>(std::ceil(Small * 1.25));
}

QIcon StateIcon(TRowState State) {
  LoadConsoleResources();
  LoadConsoleResources();
  // Built on the first call rather than at program start, because a QIcon needs the application
  // object and these also need the registered resources.
  static const QIcon On(QStringLiteral(":/icons/pc-on.svg"));
  static const QIcon Off(QStringLiteral(":/icons/pc-off.svg"));
  static const QIcon Wait(QStringLiteral(":/icons/hourglass.svg"));
  switch (State) {
  case TRowState::Connecting:
    return Wait;
  case TRowState::Ready:
    return On;
  case TRowState::NotConnected:
  case TRowState::VersionMismatch:
    return Off;
  }
  return {};
}
