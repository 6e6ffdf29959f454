/*
 * Turns a period's figures into HTML tables by appending to one string: TableStart writes caption
 * and headings, Row adds a line per hour, day, test or down period, and TableEnd closes what was
 * opened. Figures that come from separate lists are joined first through maps, speed tests with
 * their latency under load by time, down periods with their verdicts by start. Those maps hold
 * pointers into the caller's data and live only within one call. A missing figure becomes a dash,
 * so each row keeps as many cells as the table has headings.
 */
#include "Core.Web.Tables.h"

#include "Common.IsoText.h"
#include "Core.Path.h"
#include "Core.Web.Html.h"
#include "Core.Web.Svg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace {

std::string TableStart(const char *Caption, bool Hidden,
                       std::initializer_list<const char *> Headings) {
  // A hidden table sits in a hidden block: a table is never narrower than its cells.
  std::string Out = Hidden ? "<div class=\"sr\"><table>" : "<table>";
  Out += "<caption>";
  Out += Caption;
  Out += "</caption><thead><tr>";
  for (const char *Heading : Headings) {
    Out += "<th scope=\"col\">";
    Out += Heading;
    Out += "</th>";
  }
  return Out + "</tr></thead><tbody>";
}

// Must get the same Hidden as TableStart, or the surrounding div is left open or closed twice.
std::string TableEnd(bool Hidden) {
  return Hidden ? "</tbody></table></div>" : "</tbody></table>";
}

// Head and Cells go in as markup, unescaped; a caller with free text must escape it first, as
// DowntimeTable does with the verdict.
void Row(std::string &Out, const std::string &Head, std::initializer_list<std::string> Cells) {
  Out += "<tr><th scope=\"row\">" + Head + "</th>";
  for (const std::string &Cell : Cells)
    Out += "<td>" + Cell + "</td>";
  Out += "</tr>";
}

// A period's local start in whole seconds, for matching a down period with its verdict.
int64_t StartSeconds(TDateTime Day, TDateTime Started) {
  // Fractions of a day that mean the same second can differ in their last bits, so they would not
  // do as map keys. Rounded to seconds they agree: a Started of 0.25 adds 21600.
  return std::llround(Day * 86400.0) + std::llround(Started * 86400.0);
}

std::string RangeText(uint32_t Low, uint32_t High) {
  return std::to_string(Low) + "–" + std::to_string(High) + " ms";
}

std::string LossOf(const TLatencyHour &Value) {
  const uint64_t Sent = Value.Answered + Value.Lost;
  return Sent == 0 ? "-" : WebPercentText(double(Value.Lost) / double(Sent));
}

void PingRow(std::string &Out, const std::string &Head, const TLatencyHour &Value) {
  // Without an answer there are no percentiles to show, but the loss still counts: echoes sent and
  // all lost give a full loss, nothing sent gives "-".
  if (Value.Answered == 0)
    return Row(Out, Head, {"-", "-", "-", LossOf(Value)});
  Row(Out, Head,
      {std::to_string(Value.P50) + " ms", RangeText(Value.P25, Value.P75),
       RangeText(Value.P10, Value.P90), LossOf(Value)});
}

std::string OptionalMs(const std::optional<double> &Value) {
  return Value ? WebMsText(*Value) : "-";
}

using TLoadedByTime = std::map<TDateTime, const TResponsiveness *>;

// The values point into Figures.Loaded, which must outlive the map unchanged. Of two rows with the
// same time, the first stays.
TLoadedByTime LoadedByTime(const TWebPeriodFigures &Figures) {
  TLoadedByTime Map;
  for (const TStoredResponsiveness &Row : Figures.Loaded)
    Map.emplace(Row.Time, &Row.Value);
  return Map;
}

// One day's tests: the mean of their highest rates, the highest loaded round trip and
// the worst grade.
struct TDayOfTests {
  int Tests = 0;
  double In = 0, Out = 0;
  std::optional<double> Loaded;
  std::string Grade;
  // In and Out are sums here; SpeedTable divides them by Tests. A test without a latency row still
  // counts towards both means but leaves Loaded and Grade alone.
  void Add(const TPeriodSpeed &Speed, const TResponsiveness *Value) {
    ++Tests;
    In += Speed.MaxIn;
    Out += Speed.MaxOut;
    if (!Value)
      return;
    if (const auto P90 = Value->WorstLoadedP90())
      Loaded = std::max(Loaded.value_or(0), *P90);
    // Grade starts empty with rank -1, so the first known grade replaces it; after that only a
    // worse one does, as "C" (3) after "B" (2). An empty grade never wins.
    if (const std::string Text = LatencyGrade(*Value); GradeRank(Text) > GradeRank(Grade))
      Grade = Text;
  }
};

} // namespace

// The rank is the position in the list, so a higher number is a worse grade. A text that is not in
// the list also gives -1.
int GradeRank(const std::string &Grade) {
  static const char *const Grades[] = {"A+", "A", "B", "C", "D", "F"};
  for (int Rank = 0; Rank < int(std::size(Grades)); ++Rank)
    if (Grade == Grades[Rank])
      return Rank;
  return -1;
}

std::string PingTable(const TWebPeriodFigures &Figures, bool ByHour, bool Hidden) {
  std::string Out = TableStart(ByHour ? "Ping by hour" : "Ping by day", Hidden,
                               {ByHour ? "Hour" : "Day", "Median", "p25–p75", "p10–p90", "Loss"});
  if (ByHour) {
    for (const TLatencyHour &Hour : Figures.Hours)
      PingRow(Out,
              IsoDateText(Hour.Day) + " " + (Hour.Hour < 10 ? "0" : "") +
                  std::to_string(Hour.Hour) + ":00",
              Hour);
  } else {
    for (const TLatencyHour &Day : Figures.Days)
      PingRow(Out, IsoDateText(Day.Day), Day);
  }
  return Out + TableEnd(Hidden);
}

std::string SpeedTable(const TWebPeriodFigures &Figures, bool ByTest, bool Hidden) {
  const TLoadedByTime Loaded = LoadedByTime(Figures);
  auto LoadedOf = [&Loaded](TDateTime Time) -> const TResponsiveness * {
    // Matches only when both rows carry exactly the same time; a near miss counts as no latency
    // figures.
    const auto Found = Loaded.find(Time);
    return Found == Loaded.end() ? nullptr : Found->second;
  };
  if (ByTest) {
    std::string Out = TableStart("Speed tests", Hidden,
                                 {"Time", "Download", "Upload", "Idle", "Under load", "Grade"});
    for (const TPeriodSpeed &Speed : Figures.Speeds) {
      const TResponsiveness *Value = LoadedOf(Speed.Time);
      const std::string Grade = Value ? LatencyGrade(*Value) : "";
      Row(Out, WebMinuteText(Speed.Time),
          {WebRateText(Speed.MaxIn), WebRateText(Speed.MaxOut),
           Value ? OptionalMs(Value->Idle) : "-", Value ? OptionalMs(Value->WorstLoadedP90()) : "-",
           Grade.empty() ? "-" : Grade});
    }
    return Out + TableEnd(Hidden);
  }
  // The map sorts the days, oldest first. An entry appears only together with its first Add, so
  // Tests is at least 1 in the divisions below.
  std::map<TDateTime, TDayOfTests> Days;
  for (const TPeriodSpeed &Speed : Figures.Speeds)
    Days[DateOf(Speed.Time)].Add(Speed, LoadedOf(Speed.Time));
  std::string Out =
      TableStart("Speed tests by day", Hidden,
                 {"Day", "Tests", "Download", "Upload", "Highest under load", "Worst grade"});
  for (const auto &[Day, Tests] : Days)
    Row(Out, IsoDateText(Day),
        {std::to_string(Tests.Tests), WebRateText(Tests.In / Tests.Tests),
         WebRateText(Tests.Out / Tests.Tests), OptionalMs(Tests.Loaded),
         Tests.Grade.empty() ? "-" : Tests.Grade});
  return Out + TableEnd(Hidden);
}

std::string WebVerdictText(const TStoredOutageVerdict &Verdict) {
  // A key that is not recognised is shown as it was stored, so the row still says something.
  const std::optional<TFaultVerdict> Known = FaultVerdictFromKey(Verdict.Verdict);
  std::string Text = Known ? FaultVerdictText(*Known) : Verdict.Verdict;
  if (!Verdict.Reason.empty())
    Text += " (" + Verdict.Reason + ")";
  return Text;
}

std::string DowntimeTable(const std::vector<TPeriodDowntime> &Downtimes,
                          const std::vector<TStoredOutageVerdict> &Verdicts, size_t Limit) {
  if (Downtimes.empty())
    return "<p id=\"no-downtime\">No downtime in this period.</p>";
  // Sorting pointers leaves the caller's list in its order and copies no periods.
  std::vector<const TPeriodDowntime *> Newest;
  for (const TPeriodDowntime &Down : Downtimes)
    Newest.push_back(&Down);
  std::sort(Newest.begin(), Newest.end(), [](const TPeriodDowntime *A, const TPeriodDowntime *B) {
    return A->Day + A->Started > B->Day + B->Started;
  });
  std::map<int64_t, const TStoredOutageVerdict *> Where; // by the start's local seconds
  for (const TStoredOutageVerdict &Verdict : Verdicts)
    if (Verdict.Kind == "down")
      Where.emplace(StartSeconds(Verdict.Day, Verdict.Started), &Verdict);
  std::string Out =
      TableStart("Down periods, newest first", false, {"Started", "Duration", "Where"});
  for (size_t K = 0; K < Newest.size() && K < Limit; ++K) {
    const auto Found = Where.find(StartSeconds(Newest[K]->Day, Newest[K]->Started));
    Row(Out, WebMinuteText(Newest[K]->Day + Newest[K]->Started),
        {WebDurationText(Newest[K]->Duration),
         Found == Where.end() ? "—" : HtmlEscaped(WebVerdictText(*Found->second))});
  }
  Out += TableEnd(false);
  // The test also keeps the unsigned subtraction from wrapping: 12 periods with a Limit of 10
  // report 2 older ones.
  if (Newest.size() > Limit)
    Out += "<p>" + std::to_string(Newest.size() - Limit) +
           " older down periods are not shown (vtrctl period … --list downtime lists them "
           "all).</p>";
  return Out;
}
