#pragma once

#include "Common.Types.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QDateTime>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Connection state of a device as the table shows it.
enum class TRowState { NotConnected, Connecting, VersionMismatch, Ready };

// The period summary values the table and the rating read.
struct TPeriodValues {
  double Ping = 0;    // ms
  double Loss = 0;    // fraction
  double Jitter = 0;  // ms
  int Downtime = 0;   // seconds
  int64_t MaxOut = 0; // upload, bytes per second
  int64_t MaxIn = 0;  // download, bytes per second
  QDate MinDay;
  QDate MaxDay;

  double LossPercent() const { return Loss * 100; }
  // Downtime spread over the days that have data; the whole downtime without data.
  int DowntimePerDay() const;
};

// Latency under load of the period's last speed test, as the table shows it.
struct TLoadedValues {
  bool Measured = true;            // false: the agent does not measure it ("—")
  std::optional<double> LoadedP90; // worse direction's loaded 90th percentile, ms
  std::string Grade;               // "A+" ... "F", empty when not graded
};

// 1 (bad) to 5 (good): the lowest score of ping, jitter, both speeds, loss and downtime
// per day. A speed of 0 or less never lowers the rating.
int ComputeRating(const TPeriodValues &Period);

// What one table row shows; the window implements it over its device objects.
class ITableDevice {
public:
  virtual ~ITableDevice() = default;
  virtual std::string DisplayText() const = 0;
  virtual TRowState State() const = 0;
  virtual TTestState TestState() const = 0;
  virtual int NextTest() const = 0; // seconds to the next speed test
  virtual TPeriodValues Period() const = 0;
  // "IPv6 down", "1.1.1.1 not answering": only part of the agent's targets answered
  // its last cycle; empty otherwise and for an agent that does not say.
  virtual std::string ReachNote() const { return {}; }
  // "Line down: provider (router answers, provider's first hop silent)" while the agent
  // finds the line down; empty otherwise and for an agent that does not say.
  virtual std::string OutageNote() const { return {}; }
  // Bytes the agent's speed tests moved this month; -1 when the agent does not say.
  virtual int64_t DataUsed() const { return -1; }
  // "Data budget reached (9.7 of 10 GB)" while the agent skips its tests; else empty.
  virtual std::string BudgetNote() const { return {}; }
  virtual TLoadedValues Loaded() const { return {}; }
  // When the agent last answered; invalid before the first answer.
  virtual QDateTime LastAnswer() const { return {}; }
  // The full reason why the device is not connected; empty while it is or when none is known.
  virtual std::string FailureText() const { return {}; }
  // Where the device is reached ("host:port"), told apart from a device of the same name.
  virtual std::string Address() const { return {}; }
};

// The tooltip of a cell: for a device that is not ready, the figures are those of its last
// answer ("as of <time>") and every cell names the reason; empty otherwise.
QString CellToolTip(const ITableDevice &Device, int Column);
// True when a cell shows a figure of the period rather than the name or the status.
bool IsFigureColumn(int Column);

// Texts of the cells.
std::string PingText(double Ms);   // "%dms" rounded up, "" for 0 or less
std::string LossText(double Loss); // "%.2f%%" of the fraction, "" for 0 or less
std::string StatusText(TTestState State, int NextTest);
// The status cell: StatusText, then "Up (Note)" when a note is given.
std::string StatusText(TTestState State, int NextTest, const std::string &ReachNote);
// The status cell of a device: the budget note stands in for the next test's time,
// since that test will be skipped; the outage note, while the line is down, comes first.
std::string StatusText(const ITableDevice &Device);
// "1.2 GB" (decimal, one decimal place); "—" for a negative count (not known).
std::string DataUsedText(int64_t Bytes);
// The "Loaded ping" and "Grade" cells: "—" for an agent that does not measure it, empty for
// a period without a measured test.
std::string LoadedPingText(const TLoadedValues &Values);
std::string GradeText(const TLoadedValues &Values);

// The device table: one row per device; display text in Qt::DisplayRole, the raw value in
// SortRole, the stars to paint in RatingRole.
class TDeviceTableModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn {
    colName,
    colUpload,
    colDownload,
    colPing,
    colJitter,
    colLoss,
    colDowntime,
    colStatus,
    colRating,
    colLoadedPing,
    colGrade,
    colDataUsed,
    ColumnCount
  };
  // StaleRole: the row's figures are those of an earlier answer (drawn greyed).
  enum TRole { SortRole = Qt::UserRole + 1, RatingRole, StateRole, StaleRole };

  static const char *Header(int Column);
  static int DefaultWidth(int Column);

  using QAbstractTableModel::QAbstractTableModel;
  ~TDeviceTableModel() override;

  int rowCount(const QModelIndex &Parent = {}) const override;
  int columnCount(const QModelIndex &Parent = {}) const override;
  QVariant data(const QModelIndex &Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

  int AddDevice(std::unique_ptr<ITableDevice> Device);
  // Replaces the device of a row (Reconnect) and frees the old one.
  void ReplaceDevice(int Row, std::unique_ptr<ITableDevice> Device);
  void RemoveRow(int Row);
  ITableDevice *Device(int Row) const { return FRows.at(Row).get(); }
  int RowOf(const ITableDevice *Device) const; // -1 when the device has no row any more
  // Repaints the cells of one row, or of all rows when Device is null.
  void DeviceChanged(const ITableDevice *Device);

private:
  QVariant DisplayData(const ITableDevice &Device, int Column) const;
  QVariant ToolTip(const ITableDevice &Device, int Column) const;
  // True when another row shows the same name.
  bool NameShared(const ITableDevice &Device) const;
  QVariant SortData(const ITableDevice &Device, int Column) const;

  std::vector<std::unique_ptr<ITableDevice>> FRows;
};

// Find filter (case-insensitive substring of the Name text) and the per-column order.
class TDeviceTableProxy : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetFindText(const QString &Text);

protected:
  bool filterAcceptsRow(int SourceRow, const QModelIndex &SourceParent) const override;
  bool lessThan(const QModelIndex &Left, const QModelIndex &Right) const override;

private:
  QString FFindText;
};

// Paints one to five stars into the Rating cell.
class TRatingDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter *Painter, const QStyleOptionViewItem &Option,
             const QModelIndex &Index) const override;
  // The rectangles the stars of a rating take in a cell, in paint order.
  static std::vector<QRect> StarRects(const QRect &Cell, int Rating);
};

// Registers the console's icons (they live in a static library).
void LoadConsoleResources();
// Registers the console's icons (they live in a static library).
void LoadConsoleResources();
// Row height of the device table and the downtime list: small icon height times 1.25.
int TableRowHeight();
// The state icons: "pc-on", "pc-off", "hourglass", and the rating "star".
QIcon StateIcon(TRowState State);
