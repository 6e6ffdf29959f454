/*
 * Turns a latency answer into hourly and per-target percentiles, and from these derives the scopes
 * to choose from, the loss classes and the rows of a table. ReadPercentileData walks the Reader
 * and fills TPercentileData. LatencyScopes and TargetRows each merge a period's targets with the
 * known ones, so a target stays visible when only one of the two lists has it. TTargetsModel holds
 * its own rows and serves them as text or, for sorting, as plain values.
 */
#include "GUI.Main.Latency.h"

#include "Common.Streaming.h"
#include "GUI.Main.Period.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

const char *const MissingValueText = "\u2014";

namespace {

// Counts travel as numbers that may pass 32 bits over a long period.
int64_t ReadCount(TCommandReader &Reader, const char *Name) {
  // Rounding keeps a count whole when it arrives a hair low: 2.9999999 gives 3, where a cast would
  // give 2.
  return std::llround(Reader.ReadFloat(Name));
}

// Leaves Day and Hour alone: an hourly item sets them itself, a target's total keeps the defaults.
void ReadValues(TCommandReader &Reader, TPercentileHour &Item) {
  Item.Answered = ReadCount(Reader, "answered");
  Item.Lost = ReadCount(Reader, "lost");
  const std::pair<const char *, int *> Values[] = {
      {"p10", &Item.P10}, {"p25", &Item.P25}, {"p50", &Item.P50}, {"p75", &Item.P75},
      {"p90", &Item.P90}, {"p95", &Item.P95}, {"p99", &Item.P99}, {"max", &Item.Max}};
  for (const auto &[Name, Value] : Values)
    *Value = Reader.ReadInteger(Name);
}

// Read runs with the Reader standing on one child. The loop relies on ItemGuard to bring it back
// to the list after each pass, since SelectChild(K) counts from there.
void ForEachItem(TCommandReader &Reader, const char *List, const std::function<void()> &Read) {
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode(List);
  const int Count = Reader.ChildCount();
  for (int K = 0; K < Count; ++K) {
    TXMLPushGuard ItemGuard(Reader);
    Reader.SelectChild(K);
    Read();
  }
}

QString FamilyText(int Family) {
  return Family == 6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

} // namespace

double TPercentileHour::GetLoss() const {
  if (Answered + Lost <= 0)
    return 0;
  // The casts come before the division, which on integers would give 0: 3 answered and 1 lost make
  // 25.
  return static_cast<double>(Lost) / static_cast<double>(Answered + Lost) * 100;
}

QDateTime TPercentileHour::GetTimeStamp() const {
  return LocalDateTime(Day, QTime(Hour, 0));
}

TPercentileData ReadPercentileData(TCommandReader &Reader) {
  TPercentileData Data;
  ForEachItem(Reader, "latency", [&] {
    TPercentileHour Item;
    Item.Day = ToQDate(Reader.ReadDate("day"));
    Item.Hour = Reader.ReadInteger("hour");
    ReadValues(Reader, Item);
    Data.Hours.push_back(Item);
  });
  ForEachItem(Reader, "targets", [&] {
    TLatencyTargetItem Item;
    Item.Target = Reader.ReadString("target");
    // Anything but 6 becomes 4, because LatencyScopes looks for these two families only.
    Item.Family = Reader.ReadInteger("family") == 6 ? 6 : 4;
    ReadValues(Reader, Item.Values);
    Data.Targets.push_back(Item);
  });
  return Data;
}

std::vector<TLatencyScope> LatencyScopes(const std::vector<TTargetReach> &Known,
                                         const std::vector<TLatencyTargetItem> &Period) {
  std::vector<std::pair<std::string, int>> Targets;
  // The first entry of a target wins, so Known, added first, decides both its place and its
  // family. Known {a} and Period {a, b} give a, b.
  auto Add = [&](const std::string &Target, int Family) {
    for (const auto &T : Targets)
      if (T.first == Target)
        return;
    Targets.emplace_back(Target, Family);
  };
  for (const TTargetReach &T : Known)
    Add(T.Target, T.Family);
  for (const TLatencyTargetItem &T : Period)
    Add(T.Target, T.Family);
  std::vector<TLatencyScope> Scopes = {{"All", "all", 0}};
  for (int Family : {4, 6})
    if (std::any_of(Targets.begin(), Targets.end(),
                    [Family](const auto &T) { return T.second == Family; }))
      Scopes.push_back({FamilyText(Family), Family == 6 ? "ipv6" : "ipv4", Family});
  for (const auto &[Target, Family] : Targets)
    Scopes.push_back({QString::fromStdString(Target), QString::fromStdString(Target), Family});
  return Scopes;
}

// The order matters: LossClassOf takes the first class whose UpTo is not exceeded, so UpTo must
// rise. The static vector keeps returned references valid.
const std::vector<TLossClass> &LossClasses() {
  static const std::vector<TLossClass> Classes = {
      {"No loss", 0, QColor(39, 174, 96)},     {"Loss \u2264 1 %", 1, QColor(41, 128, 230)},
      {"\u2264 5 %", 5, QColor(230, 160, 20)}, {"\u2264 20 %", 20, QColor(231, 76, 60)},
      {"> 20 %", 100, QColor(155, 65, 190)},
  };
  return Classes;
}

// A limit belongs to its own class: 0 is "No loss", 0.5 and 1 fall under UpTo 1, and 20.5 reaches
// the last one.
const TLossClass &LossClassOf(double LossPercent) {
  for (const TLossClass &Class : LossClasses())
    if (LossPercent <= Class.UpTo)
      return Class;
  return LossClasses().back();
}

// Period comes first because its rows carry figures; a known target is added only if no row has it
// yet, with HasValues false.
std::vector<TTargetRow> TargetRows(const std::vector<TTargetReach> &Known,
                                   const std::vector<TLatencyTargetItem> &Period, int Family) {
  std::vector<TTargetRow> Rows;
  for (const TLatencyTargetItem &T : Period)
    Rows.push_back({T.Target, T.Family, true, T.Values});
  for (const TTargetReach &T : Known)
    if (std::none_of(Rows.begin(), Rows.end(),
                     [&](const TTargetRow &R) { return R.Target == T.Target; }))
      Rows.push_back({T.Target, T.Family, false, {}});
  std::erase_if(Rows, [Family](const TTargetRow &R) { return Family != 0 && R.Family != Family; });
  // A stable sort keeps the order within a family, so targets with figures stay ahead of those
  // without.
  std::stable_sort(Rows.begin(), Rows.end(),
                   [](const TTargetRow &A, const TTargetRow &B) { return A.Family < B.Family; });
  return Rows;
}

// The swap must lie between begin and end of the reset, so that views drop their old indexes
// before asking for rows again.
void TTargetsModel::SetRows(std::vector<TTargetRow> Rows) {
  beginResetModel();
  FRows = std::move(Rows);
  endResetModel();
}

int TTargetsModel::rowCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TTargetsModel::columnCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TTargetsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
    return {};
  // Indexed by column, so the titles must follow the order of TColumn.
  const char *Titles[ColumnCount] = {"Target", "Family", "Availability", "Median", "p95"};
  return Section >= 0 && Section < ColumnCount ? QString(Titles[Section]) : QVariant();
}

QVariant TTargetsModel::data(const QModelIndex &Index, int Role) const {
  if (!Index.isValid() || Index.row() >= static_cast<int>(FRows.size()))
    return {};
  const TTargetRow &Row = FRows[static_cast<size_t>(Index.row())];
  const TPercentileHour &V = Row.Values;
  // Availability needs an echo, a percentile needs an answer. With 0 answered and 5 lost the row
  // shows an availability of 0 but no median.
  const bool Echoes = Row.HasValues && V.Answered + V.Lost > 0;
  const bool Answers = Row.HasValues && V.Answered > 0;
  if (Role == Qt::TextAlignmentRole)
    return Index.column() >= colAvailability ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                             : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  // Sorting needs numbers: as text "10 ms" would come before "9 ms". Missing figures are -1, below
  // a real 0, so they stay apart from a target that lost everything.
  if (Role == SortRole) {
    switch (Index.column()) {
    case colTarget:
      return QString::fromStdString(Row.Target);
    case colFamily:
      return Row.Family;
    case colAvailability:
      return Echoes ? V.GetAvailability() : -1.0;
    case colMedian:
      return Answers ? V.P50 : -1;
    case colP95:
      return Answers ? V.P95 : -1;
    }
    return {};
  }
  if (Role != Qt::DisplayRole)
    return {};
  QLocale Locale;
  switch (Index.column()) {
  case colTarget:
    return QString::fromStdString(Row.Target);
  case colFamily:
    return FamilyText(Row.Family);
  case colAvailability:
    return Echoes ? Locale.toString(V.GetAvailability(), 'f', 2) + " %" : MissingValueText;
  case colMedian:
    return Answers ? QString::asprintf("%d ms", V.P50) : MissingValueText;
  case colP95:
    return Answers ? QString::asprintf("%d ms", V.P95) : MissingValueText;
  }
  return {};
}
