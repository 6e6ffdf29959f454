/*
 * Does the date, rounding and axis arithmetic behind the charts, decodes period answers and stores
 * their items with the points drawn from them. ReadPeriodItems and ReadLatencyItems produce owned
 * items, and the Add methods of TPeriodData take them over, append points and return an index into
 * the matching dictionary. FinishLoad must follow the last Add, because only then are the axis
 * maxima computed from the points. Times pass through LocalDateTime and ChartX, which puts the
 * series on one millisecond scale.
 */
#include "GUI.Main.Period.h"

#include "Common.Streaming.h"

#include <QTimeZone>
#include <cassert>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace {

const QTime EndOfDay(23, 59, 59, 999);

// dayOfWeek runs from 1 for Monday to 7 for Sunday, so a Wednesday (3) goes back 2 days and a
// Monday stays.
QDate MondayOf(QDate Day) {
  return Day.addDays(1 - Day.dayOfWeek());
}

TPeriodRange WholeDays(QDate First, QDate Last) {
  return {QDateTime(First, QTime(0, 0)), QDateTime(Last, EndOfDay)};
}

// Numerator / Denominator to one decimal place, ties to even, computed on integers so that
// 12.25 really is a tie.
double RoundedTenths(int64_t Numerator, int64_t Denominator) {
  // 49 / 4 is 12.25: Scaled is 490, Quotient 122 and Twice 4, equal to the denominator. That is a
  // tie, and 122 is even, so the result is 12.2. 247 / 20 is 12.35 and ties at the odd 123, giving
  // 12.4. Denominator must be positive, which the callers check.
  int64_t Scaled = Numerator * 10;
  int64_t Quotient = Scaled / Denominator;
  int64_t Twice = 2 * (Scaled % Denominator);
  if (Twice > Denominator || (Twice == Denominator && Quotient % 2 != 0))
    ++Quotient;
  return Quotient / 10.0;
}

// Starts from 0, so an empty series gives 0.
double MaxY(const std::vector<QPointF> &Points) {
  double Max = 0;
  for (const QPointF &P : Points)
    Max = std::max(Max, P.y());
  return Max;
}

// The power of ten that lifts a positive V below 1 to at least 1; 1 from 1 up.
double SmallValueScale(double V) {
  // 0.03 gives 100, as 0.03 * 100 is 3. The small tolerance keeps a product a hair below 1 from
  // being lifted once more, and the cap ends the loop for tiny values.
  double Scale = 1;
  while (V > 0 && V * Scale < 1 - 1e-9 && Scale < 1e6)
    Scale *= 10;
  return Scale;
}

// UTC offset of a wall-clock time through the system zone's own transition table.
int ZoneOffset(QDate Day, QTime Time) {
  // Looked up once: the zone of the first call stays in use while the program runs.
  static const QTimeZone Zone = QTimeZone::systemTimeZone();
  return QDateTime(Day, Time, Zone).offsetFromUtc();
}

} // namespace

// Gives the moment a fixed offset instead of a zone, so that later conversions need no zone
// lookup. The static map is shared without a lock, so calls must not overlap.
QDateTime LocalDateTime(QDate Day, QTime Time) {
  // Offsets at the start and the end of each day; only a day with a clock change needs the
  // zone for the time itself.
  static std::unordered_map<qint64, std::pair<int, int>> DayOffsets;
  auto It = DayOffsets.find(Day.toJulianDay());
  if (It == DayOffsets.end())
    It = DayOffsets
             .emplace(Day.toJulianDay(), std::make_pair(ZoneOffset(Day, QTime(0, 0)),
                                                        ZoneOffset(Day, QTime(23, 59, 59))))
             .first;
  // Equal offsets at both ends count as a day without a clock change. If they differ, say 3600 and
  // 7200 seconds, the time itself decides.
  int Offset = It->second.first == It->second.second ? It->second.first : ZoneOffset(Day, Time);
  return QDateTime(Day, Time, Qt::OffsetFromUTC, Offset);
}

// A single day has its midnight at both ends, while weeks and months run to the last millisecond
// of their last day. An index outside the cases gives no range.
std::optional<TPeriodRange> GetPeriodRange(int Index, QDate Today) {
  switch (Index) {
  case pcToday:
    return TPeriodRange{QDateTime(Today, QTime(0, 0)), QDateTime(Today, QTime(0, 0))};
  case pcYesterday: {
    QDateTime Day(Today.addDays(-1), QTime(0, 0));
    return TPeriodRange{Day, Day};
  }
  case pcThisWeek:
    return WholeDays(MondayOf(Today), MondayOf(Today).addDays(6));
  case pcLastWeek:
    return WholeDays(MondayOf(Today.addDays(-7)), MondayOf(Today.addDays(-7)).addDays(6));
  case pcThisMonth: {
    QDate First(Today.year(), Today.month(), 1);
    // One month on and one day back finds the last day whatever the month's length: 1 February
    // leads to 1 March and then to 28 or 29 February.
    return WholeDays(First, First.addMonths(1).addDays(-1));
  }
  case pcLastMonth: {
    // Stepping back from the 1st avoids days the previous month lacks, and January leads to
    // December of the year before.
    QDate First = QDate(Today.year(), Today.month(), 1).addMonths(-1);
    return WholeDays(First, First.addMonths(1).addDays(-1));
  }
  }
  return std::nullopt;
}

double TPingItem::GetMeanPing() const {
  return PingCount <= 0 ? 0 : RoundedTenths(PingTotal, PingCount);
}

// N pings have N - 1 differences between neighbours, so 5 pings with a DiffTotal of 10 give 2.5,
// and fewer than two pings give 0.
double TPingItem::GetMeanDiff() const {
  return PingCount < 2 ? 0 : RoundedTenths(DiffTotal, PingCount - 1);
}

double TPingItem::GetLoss() const {
  if (PingCount <= 0 && LostCount <= 0)
    return 0;
  // PingCount holds the answered pings only, so the total is the sum: 3 answered and 1 lost make
  // 25.
  return static_cast<double>(LostCount) / (PingCount + LostCount) * 100;
}

QDateTime TPingItem::GetTimeStamp() const {
  return LocalDateTime(Day, QTime(Hour, 0));
}

// Rounds up to a single leading digit followed by zeros: 230 has Power 100 and becomes 300, while
// 7 and 200 stay as they are.
int64_t RoundUpAxisMax(int64_t V) {
  if (V <= 0)
    return 0;
  int64_t Power = 1;
  // Comparing with V / 10 instead of multiplying Power first keeps it from overflowing near the
  // largest values.
  while (Power <= V / 10)
    Power *= 10;
  if (V % Power == 0)
    return V;
  return (V / Power + 1) * Power;
}

// Picks the ticks by the leading digit so that steps come out even. Max should come from
// RoundUpAxisMax: 300 reduces to 3 and gets 4 ticks at 0, 100, 200 and 300; 1000 reduces to 1 and
// gets 6, in steps of 200.
int AxisTickCount(int64_t Max) {
  if (Max <= 0)
    return 5;
  while (Max >= 10)
    Max /= 10;
  const int Ticks[10] = {5, 6, 5, 4, 5, 6, 4, 8, 5, 4};
  return Ticks[Max];
}

double RoundUpValueAxisMax(double V) {
  if (V <= 0)
    return 0;
  if (V >= 1)
    return static_cast<double>(RoundUpAxisMax(std::llround(V)));
  // Small values are rounded as scaled integers: 0.034 has scale 100, 3.4 rounds up to 4, and the
  // axis ends at 0.04.
  const double Scale = SmallValueScale(V);
  // 0.3 is 0.30000000000000004 in binary: a hair above a round value is that value.
  return static_cast<double>(RoundUpAxisMax(static_cast<int64_t>(std::ceil(V * Scale - 1e-9)))) /
         Scale;
}

int ValueAxisTickCount(double Max) {
  // Lifts the maximum by the same scale to recover its leading digit: 0.04 becomes 4 and gets 5
  // ticks.
  return AxisTickCount(std::llround(Max * SmallValueScale(Max)));
}

// Finds the fewest decimals that write the tick step exactly. With Max 0.04 and 5 ticks the step
// is 0.01, which becomes whole at Power 100, so the labels need 2.
int AxisLabelDecimals(double Max, int Ticks) {
  if (Max <= 0 || Ticks < 2)
    return 0;
  const double Step = Max / (Ticks - 1);
  const int MostDecimals = 6;
  double Power = 1;
  // The tolerance absorbs binary round-off and grows with the scaled step, as its error does.
  for (int Decimals = 0; Decimals < MostDecimals; ++Decimals, Power *= 10)
    if (std::abs(Step * Power - std::round(Step * Power)) < 1e-6 * std::max(1.0, Step * Power))
      return Decimals;
  return MostDecimals;
}

// Takes the finest step that covers the data in at most MaxSteps. From 10:20 to 22:00, steps of 1
// hour would need 12, but steps of 2 need 6, so the range is 10:00 to 22:00 with 7 ticks. The last
// step is accepted however many it takes.
TTimeAxisRange NiceTimeRange(const QDateTime &First, const QDateTime &Last) {
  const int StepHours[] = {1, 2, 3, 4, 6, 12, 24, 48, 72, 96, 168, 336, 720};
  const int MaxSteps = 8;
  QDate Day = First.date();
  for (int Step : StepHours) {
    // Steps below a day start at a multiple counted from midnight, longer ones at midnight itself.
    int Hour = Step < 24 ? First.time().hour() / Step * Step : 0;
    QDateTime Lo = LocalDateTime(Day, QTime(Hour, 0));
    double Span = (Last.toMSecsSinceEpoch() - Lo.toMSecsSinceEpoch()) / 3.6e6;
    // At least one step, so that a single moment still gets a range with width. The 1e-9 keeps
    // round-off from adding a step to an exact fit.
    int Steps = std::max(1, static_cast<int>(std::ceil(Span / Step - 1e-9)));
    if (Steps <= MaxSteps || Step == StepHours[std::size(StepHours) - 1])
      return {Lo, Lo.addSecs(static_cast<qint64>(Steps) * Step * 3600), Steps + 1};
  }
  return {First, Last, 2};
}

int MarkerSizeForCount(int Count) {
  if (Count > 1000)
    return 2;
  if (Count > 500)
    return 4;
  if (Count > 100)
    return 6;
  return 8;
}

// Milliseconds since the epoch, the unit of a Qt date-time axis; a double holds them exactly.
double ChartX(const QDateTime &Moment) {
  return static_cast<double>(Moment.toMSecsSinceEpoch());
}

// With one direction measured that one counts alone, and with neither the result is empty.
std::optional<double> TLatencyItem::WorstLoadedP90() const {
  std::optional<double> Down = LoadedDownP90(), Up = LoadedUpP90();
  if (Down && Up)
    return std::max(*Down, *Up);
  return Down ? Down : Up;
}

// A lower rank is a better grade, from 0 for "A+" to 5 for "F". The match is exact and other texts
// give -1, so check for it before comparing ranks.
int GradeRank(const std::string &Grade) {
  static const char *const Grades[] = {"A+", "A", "B", "C", "D", "F"};
  for (int K = 0; K < 6; ++K)
    if (Grade == Grades[K])
      return K;
  return -1;
}

void TPeriodData::Clear() {
  FSpeedDict.clear();
  FPingDict.clear();
  FDownDict.clear();
  FLatencyDict.clear();
  for (auto &Series : FPoints)
    Series.clear();
  FMaxDowntime = 0;
  FSpeedAxisMax = 0;
  FPingAxisMax = 0;
  FLatencyAxisMax = 0;
}

// Both series get a point for each item, so one index serves for either series and for FSpeedDict.
// The values are read before Item is moved away.
int TPeriodData::AddSpeed(std::unique_ptr<TSpeedItem> Item) {
  double X = ChartX(Item->TimeStamp);
  FPoints[srUpload].emplace_back(X, static_cast<double>(Item->MaxOut));
  FPoints[srDownload].emplace_back(X, static_cast<double>(Item->MaxIn));
  int Index = static_cast<int>(FPoints[srUpload].size()) - 1;
  assert(Index + 1 == static_cast<int>(FPoints[srDownload].size()) &&
         "upload and download series disagree on the point index");
  FSpeedDict[Index] = std::move(Item);
  return Index;
}

int TPeriodData::AddPing(std::unique_ptr<TPingItem> Item) {
  double X = ChartX(Item->GetTimeStamp());
  FPoints[srPing].emplace_back(X, Item->GetMeanPing());
  FPoints[srJitter].emplace_back(X, Item->GetMeanDiff());
  int Index = static_cast<int>(FPoints[srPing].size()) - 1;
  assert(Index + 1 == static_cast<int>(FPoints[srJitter].size()) &&
         "ping and jitter series disagree on the point index");
  FPingDict[Index] = std::move(Item);
  return Index;
}

int TPeriodData::AddDown(std::unique_ptr<TDownItem> Item) {
  // Entries are only added or cleared together, so the size is the next free index.
  int Index = static_cast<int>(FDownDict.size());
  FMaxDowntime = std::max(FMaxDowntime, Item->Duration);
  FDownDict[Index] = std::move(Item);
  return Index;
}

// Drops the latency part alone, so it can be loaded again while speeds, pings and downtimes stay.
void TPeriodData::ClearLatencies() {
  FLatencyDict.clear();
  for (TSeries Series : {srIdle, srLoadedDown, srLoadedUp})
    FPoints[Series].clear();
  FLatencyAxisMax = 0;
}

// Only measured values become points, so the three series can differ in length. The returned index
// is therefore that of the item in FLatencyDict, not the index of a point as in AddSpeed and
// AddPing.
int TPeriodData::AddLatency(std::unique_ptr<TLatencyItem> Item) {
  double X = ChartX(Item->TimeStamp);
  const std::pair<TSeries, std::optional<double>> Values[] = {{srIdle, Item->Idle},
                                                              {srLoadedDown, Item->LoadedDownP90()},
                                                              {srLoadedUp, Item->LoadedUpP90()}};
  for (const auto &[Series, Value] : Values)
    if (Value)
      FPoints[Series].emplace_back(X, *Value);
  int Index = static_cast<int>(FLatencyDict.size());
  FLatencyDict[Index] = std::move(Item);
  return Index;
}

void TPeriodData::FinishLoad() {
  // The axes fit the points loaded, whatever an earlier period or device needed.
  FSpeedAxisMax = 0;
  // Both series share one axis, so the larger maximum counts: peaks of 2300 and 800 give 3000.
  for (TSeries Series : {srUpload, srDownload})
    FSpeedAxisMax = std::max(FSpeedAxisMax, RoundUpAxisMax(std::llround(MaxY(FPoints[Series]))));
  // Milliseconds below 1 (a ping on the same network) get an axis of tenths or hundredths.
  FPingAxisMax = 0;
  for (TSeries Series : {srPing, srJitter})
    FPingAxisMax = std::max(FPingAxisMax, RoundUpValueAxisMax(MaxY(FPoints[Series])));
  FLatencyAxisMax = 0;
  for (TSeries Series : {srIdle, srLoadedDown, srLoadedUp})
    FLatencyAxisMax = std::max(FLatencyAxisMax, RoundUpValueAxisMax(MaxY(FPoints[Series])));
}

QDate ToQDate(TDateTime Value) {
  TDateTimeParts Parts = DecodeDateTime(Value);
  return QDate(Parts.Year, Parts.Month, Parts.Day);
}

QTime ToQTime(TDateTime Value) {
  TDateTimeParts Parts = DecodeDateTime(Value);
  return QTime(Parts.Hour, Parts.Minute, Parts.Second, Parts.MilliSecond);
}

// Takes the wall-clock parts as they stand; the offset of Moment is not kept.
TDateTime FromQDateTime(const QDateTime &Moment) {
  QDate Day = Moment.date();
  QTime Time = Moment.time();
  return EncodeDateTime(
      {Day.year(), Day.month(), Day.day(), Time.hour(), Time.minute(), Time.second(), Time.msec()});
}

TPeriodItems ReadPeriodItems(TCommandReader &Reader) {
  TPeriodItems Items;
  // The guards bound each move of the Reader: the outer one spans a list, the inner one a child,
  // so the next SelectChild or SelectNode can start from where the previous one did.
  auto ForEachItem = [&Reader](const char *List, const std::function<void()> &Read) {
    TXMLPushGuard Guard(Reader);
    Reader.SelectNode(List);
    int Count = Reader.ChildCount();
    for (int K = 0; K < Count; ++K) {
      TXMLPushGuard ItemGuard(Reader);
      Reader.SelectChild(K);
      Read();
    }
  };
  ForEachItem("speed", [&] {
    auto Item = std::make_unique<TSpeedItem>();
    // The stamp holds wall-clock parts without an offset; LocalDateTime adds the one valid at that
    // time.
    TDateTime Ts = Reader.ReadDateTime("ts");
    Item->TimeStamp = LocalDateTime(ToQDate(Ts), ToQTime(Ts));
    Item->AvgIn = Reader.ReadInteger("avg-in");
    Item->AvgOut = Reader.ReadInteger("avg-out");
    Item->MaxIn = Reader.ReadInteger("max-in");
    Item->MaxOut = Reader.ReadInteger("max-out");
    Items.Speeds.push_back(std::move(Item));
  });
  ForEachItem("ping", [&] {
    auto Item = std::make_unique<TPingItem>();
    Item->Day = ToQDate(Reader.ReadDate("day"));
    Item->Hour = Reader.ReadInteger("hour");
    Item->PingBest = Reader.ReadInteger("ping-best");
    Item->PingTotal = Reader.ReadInteger("ping-total");
    Item->DiffTotal = Reader.ReadInteger("diff-total");
    Item->PingCount = Reader.ReadInteger("ping-count");
    Item->LostCount = Reader.ReadInteger("lost-count");
    Items.Pings.push_back(std::move(Item));
  });
  ForEachItem("downtime", [&] {
    auto Item = std::make_unique<TDownItem>();
    Item->Day = ToQDate(Reader.ReadDate("day"));
    Item->Time = ToQTime(Reader.ReadTime("started"));
    Item->Duration = Reader.ReadInteger("duration");
    Items.Downs.push_back(std::move(Item));
  });
  return Items;
}

std::vector<std::unique_ptr<TLatencyItem>> ReadLatencyItems(TCommandReader &Reader) {
  std::vector<std::unique_ptr<TLatencyItem>> Items;
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode("latency");
  int Count = Reader.ChildCount();
  for (int K = 0; K < Count; ++K) {
    TXMLPushGuard ItemGuard(Reader);
    Reader.SelectChild(K);
    auto Item = std::make_unique<TLatencyItem>();
    TDateTime Ts = Reader.ReadDateTime("ts");
    Item->TimeStamp = LocalDateTime(ToQDate(Ts), ToQTime(Ts));
    // Pairs each name with a pointer to the member it fills, so a new figure needs just one more
    // entry here.
    const std::pair<const char *, std::optional<double> TLatencyItem::*> Values[] = {
        {"idle", &TLatencyItem::Idle},
        {"down-p50", &TLatencyItem::DownP50},
        {"down-p90", &TLatencyItem::DownP90},
        {"up-p50", &TLatencyItem::UpP50},
        {"up-p90", &TLatencyItem::UpP90},
        {"down-tcp-p50", &TLatencyItem::DownTcpP50},
        {"down-tcp-p90", &TLatencyItem::DownTcpP90},
        {"up-tcp-p50", &TLatencyItem::UpTcpP50},
        {"up-tcp-p90", &TLatencyItem::UpTcpP90},
    };
    // An absent value leaves its optional empty, which AddLatency draws as no point; reading it as
    // 0 would look like a measurement.
    for (const auto &[Name, Field] : Values)
      if (Reader.HasValue(Name))
        (*Item).*Field = Reader.ReadFloat(Name);
    if (Reader.HasValue("rpm"))
      Item->Rpm = Reader.ReadInteger("rpm");
    if (Reader.HasValue("samples"))
      Item->Samples = Reader.ReadInteger("samples");
    if (Reader.HasValue("grade"))
      Item->Grade = Reader.ReadString("grade");
    Items.push_back(std::move(Item));
  }
  return Items;
}
