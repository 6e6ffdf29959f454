/*
 * Builds the status page and the login page as complete HTML strings. For the status page, the
 * period is turned into a range of days, the status and the period's figures are read once, and
 * the section builders then only format those two results. Each builder returns or appends markup,
 * which Document finally wraps in the head and body. Text that comes from data or the request is
 * escaped where it is inserted, while ids, terms and class names are written as they are.
 */
#include "Core.Web.Page.h"

#include "Common.IsoText.h"
#include "Core.Command.Parts.h"
#include "Core.Web.Figures.h"
#include "Core.Web.Html.h"
#include "Core.Web.Svg.h"
#include "Core.Web.Tables.h"

#include <algorithm>
#include <map>

namespace {

// Down periods listed on the page; the rest are counted (a flapping line has thousands).
constexpr size_t ListedDowntimes = 100;
// A day's tests are listed one by one up to this many (a test every 15 minutes), else
// summed up by day.
constexpr size_t ListedTests = 96;

// Title is escaped here but Body is inserted as markup, so whoever builds Body must have escaped
// the texts in it.
std::string Document(const std::string &Title, const std::string &Body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>"
         "<meta name=\"color-scheme\" content=\"light dark\"/>"
         "<title>" +
         HtmlEscaped(Title) +
         "</title><link rel=\"stylesheet\" href=\"/style.css\"/>"
         "</head><body>" +
         Body + "</body></html>\n";
}

// One entry of a <dl>: Id names the <dd> for scripts that read the page; Value, when
// not empty, is the figure as the command protocol writes it (data-value).
void Entry(std::string &Out, const char *Id, const char *Term, const std::string &Text,
           const std::string &Value = "") {
  // Id and Term go in unescaped and must be literals fit for markup; only Text and Value may hold
  // arbitrary characters.
  Out += "<div><dt>";
  Out += Term;
  Out += "</dt><dd id=\"";
  Out += Id;
  Out += '"';
  if (!Value.empty())
    Out += " data-value=\"" + HtmlEscaped(Value) + "\"";
  Out += '>';
  AppendEscaped(Out, Text);
  Out += "</dd></div>";
}

// An entry of sentences rather than a figure, across the whole width.
void Note(std::string &Out, const char *Id, const char *Term, const std::string &Text) {
  Out += "<div class=\"note\"><dt>";
  Out += Term;
  Out += "</dt><dd id=\"";
  Out += Id;
  Out += "\">";
  AppendEscaped(Out, Text);
  Out += "</dd></div>";
}

const char *PeriodTitle(TWebPeriod Period) {
  switch (Period) {
  case TWebPeriod::Week:
    return "Last 7 days";
  case TWebPeriod::Month:
    return "Last 30 days";
  default:
    return "Today";
  }
}

// Links to the status page once per period. The link of the period on view is marked with
// aria-current, and the key in each address is the one WebPeriodFromKey reads back.
std::string PeriodLinks(TWebPeriod Current) {
  std::string Out = "<nav aria-label=\"Period\"><ul class=\"periods\">";
  for (TWebPeriod Period : {TWebPeriod::Day, TWebPeriod::Week, TWebPeriod::Month}) {
    // Indexed by the enum's value, so the order must match TWebPeriod: Day 0, Week 1, Month 2.
    const char *Names[] = {"Day", "Week", "Month"};
    Out += "<li><a href=\"/?period=";
    Out += WebPeriodKey(Period);
    Out += '"';
    if (Period == Current)
      Out += " aria-current=\"page\"";
    Out += ">";
    Out += Names[int(Period)];
    Out += "</a></li>";
  }
  return Out + "</ul></nav>";
}

// Monitoring that is switched off wins over any stored state. A Since of 0 means the time is not
// known, and then the text is just "Up" or "Down".
std::string StateText(const TWebStatus &Status) {
  if (!Status.UptimeOn)
    return "Uptime monitoring is off";
  const std::string Since = Status.Since == 0 ? "" : " since " + WebMinuteText(Status.Since);
  switch (Status.State) {
  case csUp:
    return "Up" + Since;
  case csDown:
    return "Down" + Since;
  default:
    return "Not known yet";
  }
}

// Joins the families with commas, as in "IPv4 up since 2026-11-09 02:13, IPv6 not known yet".
// State 1 is up, 2 is down and anything else is not known; a time is added only for a known state
// that has one.
std::string FamiliesText(const TWebStatus &Status) {
  std::string Text;
  for (const TWebStatus::TFamily &Family : Status.Families) {
    Text += Text.empty() ? "" : ", ";
    Text += Family.Family == 6 ? "IPv6 " : "IPv4 ";
    Text += Family.State == 1 ? "up" : Family.State == 2 ? "down" : "not known yet";
    if (Family.State != 0 && Family.Since != 0)
      Text += " since " + WebMinuteText(Family.Since);
  }
  return Text;
}

// As in StateText, the switch comes first: a running state is not shown while speed tests are off.
std::string SpeedTestText(const TWebStatus &Status) {
  if (!Status.SpeedOn)
    return "Speed tests are off";
  switch (Status.SpeedState) {
  case 1:
    return "Running (upload)";
  case 2:
    return "Running (download)";
  default:
    return "Idle";
  }
}

// The hidden field that CheckedSession in the web server compares with the session. A new form
// that changes something needs it as well, or its POST is refused with 403.
std::string CsrfField(const TWebPageRequest &Request) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlEscaped(Request.CsrfToken) + "\"/>";
}

// Entries that have nothing to say are left out rather than shown empty, so a script that reads
// the page must expect ids such as "verdict", "budget-note" or "problem" to be missing.
std::string StatusSection(const TWebStatus &Status, const TWebPageRequest &Request) {
  std::string Out = "<section aria-labelledby=\"now-h\"><h2 id=\"now-h\">Now</h2><dl "
                    "class=\"figures\">";
  Entry(Out, "state", "Line", StateText(Status), std::to_string(int(Status.State)));
  if (!Status.Families.empty())
    Note(Out, "families", "Families", FamiliesText(Status));
  if (!Status.Verdict.empty())
    Note(Out, "verdict", "Where", Status.Verdict);
  Entry(Out, "speed-test", "Speed test", SpeedTestText(Status));
  // A negative count means no next test is known; 0 is a real value and reads "in 0 s".
  if (Status.NextTestSeconds >= 0)
    Entry(Out, "next-test", "Next test", "in " + WebDurationText(Status.NextTestSeconds),
          std::to_string(Status.NextTestSeconds));
  std::string Used = WebGigabyteText(Status.UsedBytes) + " this month";
  // Without a budget only the amount used is shown; with one it reads like "9.7 GB this month of
  // 50 GB".
  if (Status.BudgetGB > 0)
    Used += " of " + std::to_string(Status.BudgetGB) + " GB";
  Entry(Out, "data-used", "Data used", Used, std::to_string(Status.UsedBytes));
  if (!Status.BudgetNote.empty())
    Note(Out, "budget-note", "Budget", Status.BudgetNote);
  if (!Status.Problem.empty())
    Note(Out, "problem", "Problem", Status.Problem);
  // Two separate forms, each with its own token, because a browser submits only the fields of the
  // form whose button was pressed. The test button is disabled while speed tests are off, but the
  // server still handles such a POST and answers with a notice.
  Out += "</dl><div class=\"actions\"><form method=\"post\" action=\"/run-test\">" +
         CsrfField(Request) + "<button id=\"run-test\"" +
         (Status.SpeedOn ? "" : " disabled=\"disabled\"") +
         ">Run a speed test now</button></form><form method=\"post\" action=\"/logout\">" +
         CsrfField(Request) + "<button id=\"logout\" class=\"quiet\">Log out</button></form></div>";
  return Out + "</section>";
}

// The newest latency under load of the period and its grade.
const TStoredResponsiveness *NewestLoaded(const TWebPeriodFigures &Figures) {
  // Walks from the back, which gives the newest row as long as Loaded is ordered oldest first.
  // Rows without a loaded figure are skipped. The pointer refers into Figures and is valid only
  // while that object lives unchanged.
  for (auto Row = Figures.Loaded.rbegin(); Row != Figures.Loaded.rend(); ++Row)
    if (Row->Value.WorstLoadedP90())
      return &*Row;
  return nullptr;
}

// Shows the period's totals. Where nothing was measured the text is a dash, so that a missing
// figure does not read as a zero.
std::string SummarySection(const TWebPeriodFigures &Figures, TWebPeriod Period) {
  const TPeriodSummary &Summary = Figures.Summary;
  std::string Out = "<section aria-labelledby=\"period-h\"><h2 id=\"period-h\">";
  Out += PeriodTitle(Period);
  Out += "</h2><p class=\"range\" id=\"range\" data-from=\"" + IsoDateText(Figures.DateLo) +
         "\" data-to=\"" + IsoDateText(Figures.DateHi) + "\">" + IsoDateText(Figures.DateLo);
  // A single day is written as one date, a longer period as "first to last"; data-from and data-to
  // carry both ends in either case.
  if (Figures.DateHi != Figures.DateLo)
    Out += " to " + IsoDateText(Figures.DateHi);
  Out += "</p><dl class=\"figures\">";
  const double Available = Availability(Summary);
  // A negative availability stands for no data: a dash, and no data-value at all. Below 1 three
  // decimals are kept, so that 0.99987 reads "99.987 %" instead of being rounded up to 100;
  // exactly 1 reads "100 %".
  Entry(Out, "availability", "Availability",
        Available < 0 ? "-" : WebPercentText(Available, Available < 1 ? 3 : 0),
        Available < 0 ? "" : IsoFloatText(Available));
  Entry(Out, "downtime", "Downtime", WebDurationText(Summary.Downtime),
        std::to_string(Summary.Downtime));
  // Decides the text of ping, jitter and loss together. Only the text turns into a dash;
  // data-value is written from the summary in both cases.
  const bool Pinged = Summary.MeasuredHours > 0;
  Entry(Out, "ping", "Ping", Pinged ? WebMsText(Summary.Ping) : "-", IsoFloatText(Summary.Ping));
  Entry(Out, "jitter", "Jitter", Pinged ? WebMsText(Summary.Jitter) : "-",
        IsoFloatText(Summary.Jitter));
  Entry(Out, "loss", "Loss", Pinged ? WebPercentText(Summary.Loss) : "-",
        IsoFloatText(Summary.Loss));
  // Whether there are rates to show depends on the tests of the period, not on the rates, so a
  // test that measured 0 still reads "0.0 Mbit/s".
  const bool Tested = !Figures.Speeds.empty();
  Entry(Out, "download", "Download", Tested ? WebRateText(Summary.MaxIn) : "-",
        IsoFloatText(Summary.MaxIn));
  Entry(Out, "upload", "Upload", Tested ? WebRateText(Summary.MaxOut) : "-",
        IsoFloatText(Summary.MaxOut));
  // Both entries are absent when no row has a loaded figure. The optional can be dereferenced
  // because NewestLoaded returns only rows that hold one.
  if (const TStoredResponsiveness *Newest = NewestLoaded(Figures)) {
    Entry(Out, "loaded", "Ping under load", WebMsText(*Newest->Value.WorstLoadedP90()));
    const std::string Grade = LatencyGrade(Newest->Value);
    Entry(Out, "grade", "Grade", Grade.empty() ? "-" : Grade);
  }
  Entry(Out, "tests", "Speed tests", std::to_string(Figures.Speeds.size()));
  return Out + "</dl></section>";
}

// The chart's content in words, handed to PingChartSvg along with the hours it draws.
std::string PingDesc(const TWebPeriodFigures &Figures) {
  if (Figures.Hours.empty())
    return "No ping records in this period.";
  // Starts at the opposite extremes so that the first answered hour sets both. Medians of 12, 9
  // and 30 ms give "from 9 to 30 ms". Hours without an answer have no median to compare, but they
  // still count in the number of hours and in those with loss.
  uint32_t Low = UINT32_MAX, High = 0;
  int Lossy = 0;
  for (const TLatencyHour &Hour : Figures.Hours) {
    if (Hour.Answered > 0) {
      Low = std::min(Low, Hour.P50);
      High = std::max(High, Hour.P50);
    }
    // The comparison adds 1 for an hour with any loss, however many pings were lost.
    Lossy += Hour.Lost > 0;
  }
  // No hour was answered: without this the text would begin with the starting value 4294967295.
  if (High == 0 && Low == UINT32_MAX)
    Low = 0;
  return "Hourly median ping from " + std::to_string(Low) + " to " + std::to_string(High) +
         " ms over " + std::to_string(Figures.Hours.size()) + " hours; " + std::to_string(Lossy) +
         " hours with loss; " + std::to_string(Figures.Downtimes.size()) +
         " down periods. The tables list the figures.";
}

std::string SpeedDesc(const TWebPeriodFigures &Figures) {
  if (Figures.Speeds.empty())
    return "No speed test in this period.";
  return std::to_string(Figures.Speeds.size()) + " speed tests; highest rate on average " +
         WebRateText(Figures.Summary.MaxIn) + " down and " + WebRateText(Figures.Summary.MaxOut) +
         " up. The table below lists the figures.";
}

// The count covers every row, also those without a loaded figure.
std::string LoadedDesc(const TWebPeriodFigures &Figures) {
  if (Figures.Loaded.empty())
    return "No latency under load measured in this period.";
  // Missing figures count as 0 and so cannot raise the maximum; if all are missing the text gives
  // 0.0 ms.
  double Highest = 0;
  for (const TStoredResponsiveness &Row : Figures.Loaded)
    Highest = std::max(Highest, Row.Value.WorstLoadedP90().value_or(0));
  return "Idle and loaded round trip of " + std::to_string(Figures.Loaded.size()) +
         " speed tests; the highest loaded 90th percentile was " + WebMsText(Highest) +
         ". The speed table lists each figure.";
}

// Class and Text are inserted as markup, so pass literals only. The list is hidden from screen
// readers, as it explains nothing but colours; the charts get a description in words of their own.
std::string Legend(std::initializer_list<std::pair<const char *, const char *>> Keys) {
  std::string Out = "<ul class=\"legend\" aria-hidden=\"true\">";
  for (const auto &[Class, Text] : Keys) {
    Out += "<li><span class=\"key ";
    Out += Class;
    Out += "\"></span>";
    Out += Text;
    Out += "</li>";
  }
  return Out + "</ul>";
}

// Puts each chart next to the table with its figures. All three charts share one span of days, so
// the same moment lies at the same place in each. The ids given to the charts must stay unique
// within the page.
std::string ChartSections(const TWebPeriodFigures &Figures, const TWebDays &Days) {
  const TChartSpan Span{Days.DateLo, Days.Count()};
  const bool OneDay = Days.Count() == 1;
  std::string Out = "<section aria-labelledby=\"ping-h\"><h2 id=\"ping-h\">Ping</h2>";
  Out += PingChartSvg(Figures.Hours, Span, "ping-c", PingDesc(Figures), Figures.Downtimes);
  Out += Legend({{"med", "median"},
                 {"b50 q0", "p25–p75"},
                 {"b80 q0", "p10–p90"},
                 {"b80 q1", "loss below 1 %"},
                 {"b80 q2", "below 5 %"},
                 {"b80 q3", "5 % or more"},
                 {"outage", "down"}});
  Out += PingTable(Figures, OneDay, true) + "</section>";
  Out += "<section aria-labelledby=\"speed-h\"><h2 id=\"speed-h\">Speed</h2>";
  Out += SpeedChartSvg(Figures.Speeds, Span, "speed-c", SpeedDesc(Figures));
  Out += Legend({{"down", "download"}, {"up", "upload"}});
  Out += "<h3>Latency under load</h3>";
  Out += LoadedChartSvg(Figures.Loaded, Span, "loaded-c", LoadedDesc(Figures));
  Out += Legend({{"idle", "idle"}, {"loaded", "under load (p90, worse direction)"}});
  // Tests are listed singly only for one day with at most 96 of them. The 97th switches that day
  // to the summed form, and a week or month is summed even if it has just one test.
  Out += SpeedTable(Figures, OneDay && Figures.Speeds.size() <= ListedTests, true) + "</section>";
  Out += "<section aria-labelledby=\"down-h\"><h2 id=\"down-h\">Downtime</h2>";
  // The limit caps the rows only; PingDesc still counts every down period.
  Out += DowntimeTable(Figures.Downtimes, Figures.Verdicts, ListedDowntimes) + "</section>";
  return Out;
}

} // namespace

TWebPeriod WebPeriodFromKey(const std::string &Key) {
  if (Key == "week")
    return TWebPeriod::Week;
  if (Key == "month")
    return TWebPeriod::Month;
  return TWebPeriod::Day;
}

// The inverse of WebPeriodFromKey: a key written into a link must come back as the same period, so
// change both together.
const char *WebPeriodKey(TWebPeriod Period) {
  switch (Period) {
  case TWebPeriod::Week:
    return "week";
  case TWebPeriod::Month:
    return "month";
  default:
    return "day";
  }
}

// Both ends are included, hence the minus one: a week ending on the 9th starts on the 3rd, and
// Count() gives 9 - 3 + 1 = 7.
TWebDays WebPeriodDays(TWebPeriod Period, TDateTime Today) {
  const TDateTime Day = DateOf(Today);
  const int Count = Period == TWebPeriod::Month ? 30 : Period == TWebPeriod::Week ? 7 : 1;
  return {Day - (Count - 1), Day};
}

// Works out the days once and uses them for both the figures and the charts, so that a page built
// around midnight cannot mix two ranges. A Today of 0 means the current day.
std::string RenderStatusPage(const TCommandParts &Parts, const TWebPageRequest &Request) {
  const TWebDays Days = WebPeriodDays(Request.Period, Request.Today == 0 ? Now() : Request.Today);
  const TWebStatus Status = ReadWebStatus(Parts, Request.TickCount);
  const TWebPeriodFigures Figures = ReadWebPeriod(Parts, Days.DateLo, Days.DateHi);
  std::string Body = "<header><h1>Vantor</h1>" + PeriodLinks(Request.Period) + "</header><main>";
  // The notice is plain text and is escaped here; role="status" lets screen readers announce it.
  if (!Request.Notice.empty())
    Body +=
        "<p role=\"status\" class=\"notice\" id=\"notice\">" + HtmlEscaped(Request.Notice) + "</p>";
  Body += StatusSection(Status, Request);
  Body += SummarySection(Figures, Request.Period);
  Body += ChartSections(Figures, Days);
  Body += "</main>";
  return Document(std::string("Vantor: ") + PeriodTitle(Request.Period), Body);
}

// Used for the first visit, with an empty Error, and again after a refused login. The field name
// "password" and the action "/login" are what the web server's DoPost and Login look for.
std::string RenderLoginPage(const std::string &Error) {
  std::string Body = "<header><h1>Vantor</h1></header><main class=\"login\">";
  if (!Error.empty())
    Body += "<p role=\"alert\" class=\"error\" id=\"login-error\">" + HtmlEscaped(Error) + "</p>";
  Body += "<form method=\"post\" action=\"/login\"><label for=\"password\">Password</label>"
          "<input type=\"password\" id=\"password\" name=\"password\" "
          "autocomplete=\"current-password\" autofocus=\"autofocus\"/><button id=\"login\">Log "
          "in</button></form><p class=\"hint\">The password the console uses for this "
          "agent.</p></main>";
  return Document("Vantor: log in", Body);
}
