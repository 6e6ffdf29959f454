#pragma once

#include "GUI.TreeData.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

class TCommandReader;

// The round-trip percentiles of one clock hour, or of a whole period (answer to
// XmlGetLatency), in ms.
struct TPercentileHour {
  QDate Day;
  int Hour = 0;
  int64_t Answered = 0; // echoes answered
  int64_t Lost = 0;     // echoes lost
  int P10 = 0, P25 = 0, P50 = 0, P75 = 0, P90 = 0, P95 = 0, P99 = 0, Max = 0;

  // Lost echoes as a percentage of all echoes; 0 without echoes.
  double GetLoss() const;
  // Answered echoes as a percentage of all echoes; 0 without echoes.
  double GetAvailability() const { return Answered + Lost > 0 ? 100 - GetLoss() : 0; }
  QDateTime GetTimeStamp() const;
};

// One target's figures over the whole period.
struct TLatencyTargetItem {
  std::string Target;
  int Family = 4; // 4 or 6
  TPercentileHour Values;
};

// What the Ping page's banded chart and the Targets page show of one device and period: the
// hours of the chosen scope in order of time, and every target of the period.
struct TPercentileData {
  std::vector<TPercentileHour> Hours;
  std::vector<TLatencyTargetItem> Targets;
};

// Reads an XmlGetLatency answer; a missing list or a value that does not parse throws.
TPercentileData ReadPercentileData(TCommandReader &Reader);

// The choices of the Ping page's selector: everything, one family, one target.
struct TLatencyScope {
  QString Text;  // as listed: "All", "IPv4", "IPv6" or the target's address
  QString Value; // as sent: "all", "ipv4", "ipv6" or the target's address
  int Family;    // 4 or 6 for a family or a target, 0 for all
  bool operator==(const TLatencyScope &) const = default;
};
// All, the families that have targets (IPv4 before IPv6), then each target: those the
// agent's last cycle named, then those only the period holds.
std::vector<TLatencyScope> LatencyScopes(const std::vector<TTargetReach> &Known,
                                         const std::vector<TLatencyTargetItem> &Period);

// How much of an hour's echoes were lost, as the median line shows it.
struct TLossClass {
  const char *Text; // legend text
  double UpTo;      // largest loss percentage of the class
  QColor Color;
};
// From no loss to more than 20 %, each readable on a light and on a dark background.
const std::vector<TLossClass> &LossClasses();
const TLossClass &LossClassOf(double LossPercent);

// One row of the Targets page.
struct TTargetRow {
  std::string Target;
  int Family = 4;
  bool HasValues = false; // false: the agent keeps no figures per target ("—")
  TPercentileHour Values;
};
// The targets of the period (or, from an agent without them, those its last cycle named)
// of Family (0: both), IPv4 first.
std::vector<TTargetRow> TargetRows(const std::vector<TTargetReach> &Known,
                                   const std::vector<TLatencyTargetItem> &Period, int Family);

// The rows of the Targets page.
class TTargetsModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { colTarget, colFamily, colAvailability, colMedian, colP95, ColumnCount };
  enum TRole { SortRole = Qt::UserRole + 1 };
  using QAbstractTableModel::QAbstractTableModel;

  void SetRows(std::vector<TTargetRow> Rows);
  const std::vector<TTargetRow> &Rows() const { return FRows; }
  int rowCount(const QModelIndex &Parent = {}) const override;
  int columnCount(const QModelIndex &Parent = {}) const override;
  QVariant data(const QModelIndex &Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

private:
  std::vector<TTargetRow> FRows;
};

// The text of a value that the agent does not provide.
extern const char *const MissingValueText;
