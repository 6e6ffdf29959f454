#pragma once

#include "General.DateTime.h"

#include <QDateTime>
#include <QPointF>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The entries of the period selector, in list order.
enum TPeriodChoice { pcToday, pcYesterday, pcThisWeek, pcLastWeek, pcThisMonth, pcLastMonth };

struct TPeriodRange {
  QDateTime DateLo;
  QDateTime DateHi;
  bool operator==(const TPeriodRange &) const = default;
};

// The date range of a period choice as seen on Today; nothing for an unknown index.
std::optional<TPeriodRange> GetPeriodRange(int Index, QDate Today);

// Hourly ping aggregate of one device.
class TPingItem {
public:
  QDate Day;
  int Hour = 0;
  int PingBest = 0;
  int PingTotal = 0;
  int PingCount = 0;
  int DiffTotal = 0;
  int LostCount = 0;

  // Mean of the good cycles, ms, to one decimal with ties to even; 0 without good cycles.
  double GetMeanPing() const;
  // Mean jitter, ms, to one decimal with ties to even; 0 with fewer than two good cycles.
  double GetMeanDiff() const;
  // Lost cycles as a percentage of all cycles.
  double GetLoss() const;
  QDateTime GetTimeStamp() const;
};

// A local wall-clock moment as a date-time with its fixed UTC offset. Much cheaper than a
// local-time QDateTime, whose every construction asks the C library for the zone (which
// re-reads /etc/localtime when TZ is not set); periods have thousands of points.
QDateTime LocalDateTime(QDate Day, QTime Time);

// One speed test result; "In" is download, "Out" upload, bytes per second.
class TSpeedItem {
public:
  QDateTime TimeStamp;
  int64_t AvgIn = 0;
  int64_t AvgOut = 0;
  int64_t MaxIn = 0;
  int64_t MaxOut = 0;
};

// One period without connectivity.
class TDownItem {
public:
  QDate Day;
  QTime Time;
  int Duration = 0; // seconds
  QDateTime Moment() const { return LocalDateTime(Day, Time); }
};

// The latency one speed test saw (XmlGetResponsiveness), ms: idle before the test and the
// median and 90th percentile while each direction loaded the line, from echoes to a ping
// target and from the loaded connection itself. What the agent did not measure stays empty.
class TLatencyItem {
public:
  QDateTime TimeStamp;
  std::optional<double> Idle;
  std::optional<double> DownP50, DownP90, UpP50, UpP90;
  std::optional<double> DownTcpP50, DownTcpP90, UpTcpP50, UpTcpP90;
  int Rpm = 0;
  int Samples = 0;
  std::string Grade; // "A+" ... "F", empty when not graded

  // The loaded latency of one direction: the echoes', else the connection's own.
  std::optional<double> LoadedDownP50() const { return DownP50 ? DownP50 : DownTcpP50; }
  std::optional<double> LoadedDownP90() const { return DownP90 ? DownP90 : DownTcpP90; }
  std::optional<double> LoadedUpP50() const { return UpP50 ? UpP50 : UpTcpP50; }
  std::optional<double> LoadedUpP90() const { return UpP90 ? UpP90 : UpTcpP90; }
  // The worse of the two directions; what the device table shows as "Loaded ping".
  std::optional<double> WorstLoadedP90() const;
};

// Position of a grade from best (A+, 0) to worst (F, 5); -1 for none.
int GradeRank(const std::string &Grade);

using TSpeedDict = std::map<int, std::unique_ptr<TSpeedItem>>;
using TPingDict = std::map<int, std::unique_ptr<TPingItem>>;
using TDownDict = std::map<int, std::unique_ptr<TDownItem>>;
using TLatencyDict = std::map<int, std::unique_ptr<TLatencyItem>>;

// The three lists of a period-data answer (speed tests, hourly ping rows, downtimes), in
// the order the agent sent them.
struct TPeriodItems {
  std::vector<std::unique_ptr<TSpeedItem>> Speeds;
  std::vector<std::unique_ptr<TPingItem>> Pings;
  std::vector<std::unique_ptr<TDownItem>> Downs;
  // From a second answer; empty against an agent that does not measure it.
  std::vector<std::unique_ptr<TLatencyItem>> Latencies;
};

class TCommandReader;
// Reads an XmlGetPeriodData answer; a missing list or a value that does not parse throws.
TPeriodItems ReadPeriodItems(TCommandReader &Reader);
// Reads an XmlGetResponsiveness answer, oldest test first; a value that does not parse throws.
std::vector<std::unique_ptr<TLatencyItem>> ReadLatencyItems(TCommandReader &Reader);

// Dates of the command documents and the console's own.
QDate ToQDate(TDateTime Value);
QTime ToQTime(TDateTime Value);
TDateTime FromQDateTime(const QDateTime &Moment);

// Smallest "round" number not below V: 347 -> 400, 12 -> 20, 100 -> 100, 7 -> 7, 0 -> 0.
int64_t RoundUpAxisMax(int64_t V);

// Number of labelled ticks from 0 to an axis maximum made by RoundUpAxisMax, so that every
// label is a round number: 400 -> 5 (0, 100, ...), 30 -> 4, 7 -> 8.
int AxisTickCount(int64_t Max);

// The same for a value axis whose data may stay below 1: 0.34 -> 0.4, 0.3 -> 0.3, 0.05 -> 0.05;
// from 1 up, RoundUpAxisMax of the value rounded to a whole number.
double RoundUpValueAxisMax(double V);
// AxisTickCount of a maximum made by RoundUpValueAxisMax: 0.3 -> 4 (0, 0.1, 0.2, 0.3).
int ValueAxisTickCount(double Max);
// Decimals that the labels from 0 to Max in Ticks even steps need to be exact (at most 6):
// 0.3 in 4 ticks -> 1, 2 in 5 ticks (0, 0.5, ...) -> 1, 400 in 5 ticks -> 0.
int AxisLabelDecimals(double Max, int Ticks);

// The bottom axis of a chart page: from First to Last widened to whole steps of 1 hour to
// 30 days, aligned to the local clock, with at most 9 ticks.
struct TTimeAxisRange {
  QDateTime Lo, Hi;
  int Ticks;
};
TTimeAxisRange NiceTimeRange(const QDateTime &First, const QDateTime &Last);

// Point marker diameter for a series of Count points, so that dense series stay readable.
int MarkerSizeForCount(int Count);

// x of a chart point: milliseconds since the epoch, as QtCharts' date-time axis expects.
double ChartX(const QDateTime &Moment);

// The period data of the selected device and what the charts draw from it. The dictionaries
// own their items and are keyed by point index (speed, ping) or list position (downtime).
class TPeriodData {
public:
  enum TSeries {
    srUpload,
    srDownload,
    srPing,
    srJitter,
    srIdle,
    srLoadedDown,
    srLoadedUp,
    SeriesCount
  };

  // Empties everything but the axis maxima, which never shrink while the window is open.
  void Clear();
  // Each returns the point index under which the item is stored.
  int AddSpeed(std::unique_ptr<TSpeedItem> Item);
  int AddPing(std::unique_ptr<TPingItem> Item);
  int AddDown(std::unique_ptr<TDownItem> Item);
  // Stored under its position in the answer; a value not measured has no point.
  int AddLatency(std::unique_ptr<TLatencyItem> Item);
  // Empties the latency items and their points only (they come with an answer of their own).
  void ClearLatencies();
  // After an answer was loaded: marker sizes and the left axis maxima.
  void FinishLoad();

  const TSpeedDict &SpeedDict() const { return FSpeedDict; }
  const TPingDict &PingDict() const { return FPingDict; }
  const TDownDict &DownDict() const { return FDownDict; }
  const TLatencyDict &LatencyDict() const { return FLatencyDict; }
  const std::vector<QPointF> &Points(TSeries Series) const { return FPoints[Series]; }
  int MarkerSize(TSeries Series) const { return MarkerSizeForCount(FPoints[Series].size()); }
  int MaxDowntime() const { return FMaxDowntime; }
  int64_t SpeedAxisMax() const { return FSpeedAxisMax; }
  double PingAxisMax() const { return FPingAxisMax; }
  double LatencyAxisMax() const { return FLatencyAxisMax; }
  bool SpeedEmpty() const { return FPoints[srUpload].empty() && FPoints[srDownload].empty(); }
  bool PingEmpty() const { return FPoints[srPing].empty() && FPoints[srJitter].empty(); }
  bool LatencyEmpty() const {
    return FPoints[srIdle].empty() && FPoints[srLoadedDown].empty() && FPoints[srLoadedUp].empty();
  }

private:
  TSpeedDict FSpeedDict;
  TPingDict FPingDict;
  TDownDict FDownDict;
  TLatencyDict FLatencyDict;
  std::vector<QPointF> FPoints[SeriesCount];
  int FMaxDowntime = 0;
  int64_t FSpeedAxisMax = 0;
  double FPingAxisMax = 0;
  double FLatencyAxisMax = 0;
};
