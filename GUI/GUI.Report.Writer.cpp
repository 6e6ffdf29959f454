/*
 * Lays out finished report figures as one HTML page and saves it as HTML or PDF. TPage appends
 * section after section to its string H, and the flavour decides how a chart goes in: as inline
 * SVG for the browser, otherwise as an image named chart: plus an index. For PDF the print page is
 * loaded into a QTextDocument, where TChartObject answers for those images and draws the SVG found
 * at that index. Page and drawing each take their charts from ProviderReportCharts for the same
 * figures, so the indices agree as long as its order is fixed.
 */
#include "GUI.Report.Writer.h"

#include "GUI.Report.Charts.h"

#include "Common.Types.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextFrame>
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace {

const QString Dash = QStringLiteral("\u2014"); // an unknown or missing value
QString Esc(const QString &Text) {
  return Text.toHtmlEscaped();
}

QString Esc(const std::string &Text) {
  return Esc(QString::fromStdString(Text));
}

// Numbers in the report do not follow the reader's locale: the document is evidence for
// third parties and must read the same everywhere.
QString Fixed(double Value, int Decimals) {
  return QString::number(Value, 'f', Decimals);
}

// Groups from the right, so earlier insertions do not shift the later positions: 1234567 has seven
// digits and is split at 4, then at 1. Stopping above 0 keeps 123 free of a leading space. The
// sign is put back last so that it is not counted as a digit.
QString Grouped(int64_t Value) {
  QString Digits = QString::number(std::llabs(Value));
  for (qsizetype K = Digits.size() - 3; K > 0; K -= 3)
    Digits.insert(K, u'\u202f'); // narrow no-break space, as SI writes thousands
  return Value < 0 ? "-" + Digits : Digits;
}

// Keeps nothing measured apart from a measured zero: an empty value gives the bare dash without a
// unit, while 0 is printed as a number.
QString OrDash(const std::optional<double> &Value, int Decimals, const QString &Unit) {
  return Value ? Fixed(*Value, Decimals) + Unit : Dash;
}

QString Mbits(const std::optional<double> &Value) {
  return OrDash(Value, 1, QStringLiteral(" Mbit/s"));
}

QString Ms(const std::optional<double> &Value) {
  return OrDash(Value, 1, QStringLiteral(" ms"));
}

QString Percent(const std::optional<double> &Value, int Decimals = 2) {
  return OrDash(Value, Decimals, QStringLiteral(" %"));
}

QString Duration(int64_t Seconds) {
  return Seconds > 0 ? QString::fromStdString(DurationText(Seconds)) : QStringLiteral("0 sec");
}

QString DayText(QDate Day) {
  return Day.toString(Qt::ISODate);
}

QString MomentText(const QDateTime &Moment) {
  return Moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString ContractText(const TContractSpeeds &Speeds) {
  if (Speeds.Empty())
    return Dash;
  QStringList Parts;
  // Once Speeds is not Empty(), all three are listed in fixed order, each missing one as a dash,
  // so that the reader sees which the contract leaves out.
  auto Add = [&](const std::optional<double> &V, const char *Name) {
    Parts << QString("%1 %2").arg(
        Name, V ? QString::fromStdString(ContractSpeedText(*V)) + QStringLiteral(" Mbit/s") : Dash);
  };
  Add(Speeds.Max, "maximum");
  Add(Speeds.Normal, "normally");
  Add(Speeds.Min, "minimum");
  return Parts.join(QStringLiteral(", "));
}

// "1 day", "3 days".
QString DayCount(int64_t Days) {
  return QString("%1 %2").arg(Days).arg(Days == 1 ? "day" : "days");
}

// "12 of 1 440 tests (0.83 %)", or a dash where the contract names no such line.
QString CountText(const std::optional<int> &Count, int Tests) {
  if (!Count)
    return Dash;
  QString Text = QString("%1 of %2 tests").arg(Grouped(*Count), Grouped(Tests));
  // Without tests there is no share to state, and the division would be by zero. 12 of 1440 gives
  // 0.8 at one decimal.
  if (Tests > 0)
    Text += QString(" (%1 %)").arg(Fixed(100.0 * *Count / Tests, 1));
  return Text;
}

QString DaysText(const std::optional<int> &Days, int TestDays) {
  return Days ? QString("%1 of %2 with tests").arg(*Days).arg(DayCount(TestDays)) : Dash;
}

// --- page -----------------------------------------------------------------------------------

const char *const StyleSheet = R"(
@page { size: A4; margin: 14mm 14mm 16mm 14mm; }
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 10pt; color: #111; }
h1 { font-size: 17pt; margin: 0 0 4pt 0; }
h2 { font-size: 13pt; margin: 0 0 6pt 0; border-bottom: 1px solid #999; }
p { margin: 3pt 0; }
table { border-collapse: collapse; margin: 4pt 0 8pt 0; }
th, td { border: 1px solid #bbb; padding: 2pt 4pt; vertical-align: top; }
th { background-color: #eee; text-align: left; }
td.n { text-align: right; white-space: nowrap; }
td.d { white-space: nowrap; }
table.days { font-size: 9pt; }
table.days th { white-space: nowrap; }
.sub { color: #444; }
.note { color: #444; font-size: 8.5pt; }
.page { page-break-before: always; break-before: page; }
svg { max-width: 100%; height: auto; }
@media print { .page { page-break-before: always; } }
)";

// Builds one page per object. The figures are held by reference and must outlive it.
class TPage {
public:
  TPage(const TProviderFigures &F, TReportFlavour Flavour) : FF(F), FFlavour(Flavour) {}

  // The order of these calls is the order of the page. H is not cleared at the start, so a second
  // call on the same object would return the first page with another behind it.
  QString Html(const QDateTime &Generated) {
    const TAgentFacts &A = FF.Agent;
    // Device is escaped here because Title goes into the head and the heading as it stands;
    // escaping it again there would spoil names with an ampersand.
    QString Title = QString("Internet line report: %1, %2 to %3")
                        .arg(Esc(Device()), DayText(FF.Request.From), DayText(FF.Request.To));
    H += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    H += "<title>" + Title + "</title>\n<style>" + QString(StyleSheet) + "</style>\n</head>\n";
    H += "<body>\n";
    Summary(Title, Generated);
    DayByDay();
    Downtimes();
    Where();
    Speeds();
    ByHour();
    Method(A);
    H += "</body>\n</html>\n";
    return H;
  }

private:
  QString Device() const {
    return QString::fromStdString(FF.Agent.NodeName.empty() ? FF.Agent.Host : FF.Agent.NodeName);
  }

  // Needs a matching Close on each way out of a section, also on an early return. Heading goes in
  // unescaped, so it must be valid markup; an empty one leaves the h2 out.
  void Open(const char *Id, const QString &Heading, bool NewPage = true) {
    H += QString("<div id=\"%1\"%2>\n")
             .arg(Id, NewPage ? " class=\"page\" style=\"page-break-before: always\"" : "");
    if (!Heading.isEmpty())
      H += "<h2>" + Heading + "</h2>\n";
  }
  void Close() { H += "</div>\n"; }

  // Escapes all its texts, so callers pass plain strings. A table with three columns must be open
  // in H.
  void Row(const QString &Name, const QString &Value, const QString &Note = {}) {
    H += "<tr><th>" + Esc(Name) + "</th><td>" + Esc(Value) + "</td><td class=\"note\">" +
         Esc(Note) + "</td></tr>\n";
  }

  // The print image carries only an index; TChartObject finds the drawing by it. The height is
  // read off the SVG text, 200 if it says so and 250 otherwise, and the SVG is later stretched to
  // that box, so a chart of a third height would come out distorted unless it is added here.
  void Chart(int Index, const QString &Svg) {
    if (FFlavour == rfBrowser) {
      H += "<p>" + Svg + "</p>\n";
      return;
    }
    H += QString("<p><img src=\"chart:%1\" width=\"680\" height=\"%2\"></p>\n")
             .arg(Index)
             .arg(Svg.contains("height=\"200\"") ? 200 : 250);
  }

  void Summary(const QString &Title, const QDateTime &Generated) {
    const TReportSummary &S = FF.Summary;
    const TProviderContract &C = FF.Request.Contract;
    Open("summary", {}, false);
    H += "<h1>" + Title + "</h1>\n";
    H += "<p class=\"sub\">Measured by Vantor on " + Esc(Device()) + " (reached as " +
         Esc(FF.Agent.Host) + "). Report made " + Esc(MomentText(Generated)) + ".</p>\n";
    H += "<table class=\"contract\" cellpadding=\"2\" cellspacing=\"0\">\n";
    Row("Provider", C.Provider.empty() ? Dash : QString::fromStdString(C.Provider));
    Row("Contracted download", ContractText(C.Down));
    Row("Contracted upload", ContractText(C.Up));
    // Both end days count, hence the added one: 1 to 31 March is 30 days apart but 31 days long.
    Row("Period", QString("%1 to %2 (%3)")
                      .arg(DayText(FF.Request.From), DayText(FF.Request.To))
                      .arg(DayCount(FF.Request.From.daysTo(FF.Request.To) + 1)));
    H += "</table>\n<h2>Summary</h2>\n<table class=\"summary\" cellpadding=\"2\" "
         "cellspacing=\"0\">\n";
    // Three decimals, because one lost cycle in 50 000 is 0.002 % and would vanish with two.
    Row("Availability", Percent(S.AvailabilityPercent, 3),
        QString("%1 of %2 ping cycles answered")
            .arg(Grouped(S.Cycles - S.LostCycles), Grouped(S.Cycles)));
    Row("Loss", Percent(S.LossPercent, 3),
        QString("%1 cycles without any answer").arg(Grouped(S.LostCycles)));
    Row("Downtimes", QString::number(S.DowntimeCount),
        QString("total %1, longest %2")
            .arg(Duration(S.DowntimeTotal), Duration(S.DowntimeLongest)));
    H += VerdictSummaryRowsHtml(FF.Verdicts);
    Row("Ping, median", Ms(S.PingMedian),
        S.PingPercentilesFromHours ? "from hourly means, see Method" : "from single round trips");
    Row("Ping, 95th percentile", Ms(S.PingP95),
        S.PingPercentilesFromHours ? "from hourly means, see Method" : "from single round trips");
    Row("Ping, mean", Ms(S.PingMean), QString("jitter %1").arg(Ms(S.JitterMean)));
    // Days holds an entry for each day of the period, with or without tests, so its size is the
    // period's length.
    Row("Speed tests", Grouped(S.Tests),
        QString("on %1 of %2").arg(S.TestDays).arg(DayCount(static_cast<int64_t>(FF.Days.size()))));
    SpeedRows("Download", S.Down);
    SpeedRows("Upload", S.Up);
    if (S.ResponsivenessGrade)
      Row("Responsiveness under load", QString::fromStdString(*S.ResponsivenessGrade),
          "grade of the latency added while the line is busy");
    else
      Row("Responsiveness under load", Dash, "not measured by this agent");
    H += "</table>\n";
    Close();
  }

  void SpeedRows(const QString &Name, const TSpeedSummary &D) {
    Row(Name + ", median", Mbits(D.Median), "best test " + Mbits(D.Best));
    Row(Name + ", 10th percentile", Mbits(D.P10), "90 % of the tests were at least this fast");
    Row(Name + ": tests reaching 90 % of maximum",
        CountText(D.Contract.ReachedNinetyOfMax, D.Contract.Tests),
        DaysText(D.Contract.DaysNinetyOfMax, FF.Summary.TestDays));
    Row(Name + ": tests reaching normally available",
        CountText(D.Contract.ReachedNormal, D.Contract.Tests));
    Row(Name + ": tests below minimum", CountText(D.Contract.BelowMin, D.Contract.Tests),
        DaysText(D.Contract.DaysBelowMin, FF.Summary.TestDays));
  }

  void DayByDay() {
    Open("days", "Day by day");
    H += "<table class=\"days\" cellpadding=\"2\" cellspacing=\"0\">\n<tr><th>Day</th>"
         "<th>Availability<br>%</th><th>Down-<br>times</th><th>Time<br>down</th>"
         "<th>Mean ping<br>ms</th><th>Tests</th><th>Download<br>median<br>Mbit/s</th>"
         "<th>Upload<br>median<br>Mbit/s</th><th>Tests below<br>minimum<br>download</th></tr>\n";
    for (const TDayFigures &D : FF.Days) {
      // Eight cells behind the day make up the nine columns of the header. They are joined into
      // the markup unescaped, which is why Duration is escaped on its own. The units stand in the
      // header, so OrDash gets none.
      QStringList Cells = {OrDash(D.AvailabilityPercent, 3, {}),
                           QString::number(D.DowntimeCount),
                           D.DowntimeTotal > 0 ? Esc(Duration(D.DowntimeTotal)) : Dash,
                           OrDash(D.PingMean, 1, {}),
                           QString::number(D.Tests),
                           OrDash(D.DownMedian, 1, {}),
                           OrDash(D.UpMedian, 1, {}),
                           D.DownBelowMin ? QString::number(*D.DownBelowMin) : Dash};
      H += "<tr><td class=\"d\">" + DayText(D.Day) + "</td><td class=\"n\">" +
           Cells.join("</td><td class=\"n\">") + "</td></tr>\n";
    }
    H += "</table>\n";
    Close();
  }

  void Downtimes() {
    Open("downtimes", "Downtimes");
    if (FF.Downtimes.empty()) {
      H += "<p>No downtime was recorded in the period.</p>\n";
      Close();
      return;
    }
    // Where the fault was, as a last column, from an agent that locates faults.
    const bool WithWhere = FF.Verdicts.Known;
    H += "<table cellpadding=\"2\" "
         "cellspacing=\"0\">\n<tr><th>#</th><th>Began</th><th>Ended</th><th>Duration</"
         "th><th>Seconds</th>" +
         QString(WithWhere ? "<th>Where</th>" : "") + "</tr>\n";
    int K = 0;
    // Each arg call fills the lowest markers left, so the calls must keep the order of the
    // columns. The last one is made even without a Where column, with an empty string, or a
    // literal %6 would remain in the page.
    for (const TDowntimeFigures &D : FF.Downtimes)
      H += QString("<tr><td class=\"n\">%1</td><td class=\"d\">%2</td><td class=\"d\">%3</td><td "
                   "class=\"n\">%4</td>"
                   "<td class=\"n\">%5</td>%6</tr>\n")
               .arg(++K)
               .arg(MomentText(D.Start), MomentText(D.End()), Esc(Duration(D.Duration)))
               .arg(D.Duration)
               .arg(WithWhere ? "<td>" + Esc(D.Where) + "</td>" : QString());
    H += "</table>\n";
    Close();
  }

  void Where() {
    Open("where", "Where the outages were", false);
    H += VerdictSectionHtml(FF.Verdicts);
    Close();
  }

  void Speeds() {
    Open("speed", "Speed tests against the contract");
    // The list is indexed by fixed positions: 0 and 1 here, 2 and 3 in ByHour, so it must hold at
    // least four charts. The number given to Chart must be the position in the list, because the
    // PDF finds the drawing by that number alone.
    const std::vector<QString> Charts = ProviderReportCharts(FF);
    H += "<p>Each dot is one speed test; dashed lines are 90 % of the contracted maximum, the "
         "normally available and the minimum speed.</p>\n";
    Chart(0, Charts[0]);
    Chart(1, Charts[1]);
    Close();
  }

  void ByHour() {
    Open("hours", "Ping, loss and download by hour of day");
    const std::vector<QString> Charts = ProviderReportCharts(FF);
    H += "<p>All days of the period together, by the hour of the day (local time of the "
         "agent).</p>\n";
    Chart(2, Charts[2]);
    Chart(3, Charts[3]);
    H += "<table cellpadding=\"2\" cellspacing=\"0\">\n<tr><th>Hour</th><th>Mean "
         "ping</th><th>Loss</th><th>Tests</th>"
         "<th>Download median</th></tr>\n";
    for (const THourFigures &Hr : FF.Hours)
      H += QString("<tr><td class=\"d\">%1:00</td><td class=\"n\">%2</td><td class=\"n\">%3</td>"
                   "<td class=\"n\">%4</td><td class=\"n\">%5</td></tr>\n")
               .arg(Hr.Hour, 2, 10, QChar('0'))
               .arg(Ms(Hr.PingMean), Percent(Hr.LossPercent, 3))
               .arg(Hr.Tests)
               .arg(Mbits(Hr.DownMedian));
    H += "</table>\n";
    Close();
  }

  void Method(const TAgentFacts &A) {
    const TReportSummary &S = FF.Summary;
    Open("method", "Method");
    H += "<table cellpadding=\"2\" cellspacing=\"0\">\n";
    Row("Measuring computer",
        QString("%1 (reached as %2)")
            .arg(QString::fromStdString(A.NodeName), QString::fromStdString(A.Host)));
    Row("Agent version", A.Version.empty() ? Dash : QString::fromStdString(A.Version));
    // The interval is the agent's setting when its facts were read, which may differ from the one
    // in force during the period; hence the note.
    Row("Ping",
        A.UptimeEnabled ? QString("every %1 s").arg(A.PingInterval)
                        : QString("off (every %1 s when on)").arg(A.PingInterval),
        "setting at the time of the report");
    Row("Speed test",
        A.SpeedEnabled ? QString("every %1 min").arg(A.SpeedInterval)
                       : QString("off (every %1 min when on)").arg(A.SpeedInterval),
        "setting at the time of the report");
    Row("Ping targets", "not reported by the agent",
        "set in the agent's configuration file ([uptime] targets)");
    Row("Speed-test server", "not reported by the agent",
        "set in the agent's configuration file ([speedtest] url)");
    // The possible count is worked out in one of two ways, and the note must name the one used, or
    // the reader cannot check the number.
    Row("Cycles measured",
        QString("%1 of %2 possible").arg(Grouped(S.Cycles), Grouped(S.ExpectedCycles)),
        S.ExpectedFromSchedule
            ? "possible: from the first cycle of the period (its start, when the agent was "
              "pinging then) to its end or the report's making, at the interval in force, "
              "see Method"
            : "possible: the period (up to the report's making) at the ping interval above");
    H += "</table>\n";
    // This prose states the rules the figures are computed by, so a change to the computation has
    // to be carried into it. It is appended as finished HTML without arg, so its percent signs
    // need no care.
    H += R"(<p><b>Where the figures come from.</b> Every figure is computed from the agent's own
records for the period, as it answers them to any console: one row per clock hour of pinging
(best ping, sum and number of answered cycles, jitter, number of lost cycles), one row per
successful speed test (mean and busiest second of upload and download) and one row per
downtime (start and duration). Nothing is estimated or filled in.</p>
<p><b>Ping cycles.</b> Every ping interval the agent sends an ICMP echo to each target; a cycle is
good when any target answers and lost when none does. <i>Availability</i> is good cycles divided
by all cycles, <i>loss</i> lost cycles divided by all cycles; a downtime begins with the first
lost cycle and ends with the next good one, so every lost cycle belongs to a downtime and the two
add up to 100 %.</p>
)";
    if (S.ExpectedFromSchedule)
      H += R"(<p><b>Possible cycles.</b> The agent records when pinging starts (the agent's start,
or pinging switched on) and each change of the ping interval. Counting begins at the period's
start when the agent was pinging then (cycles were measured before its first start in the
period), else at that first start, and ends at the period's end or when the report was made;
each stretch counts its seconds divided by the ping interval in force then (before the agent's
first record, the first record's interval). Times in which the agent was stopped or pinging
was off count as possible cycles that were not measured.</p>
)";
    H +=
        R"(<p><b>Ping.</b> The ping of a good cycle is the round trip of the fastest target. The agent
keeps the sum of these per hour, not each cycle, so the <i>mean</i> is exact (sum of all
round trips divided by the good cycles), while the <i>median</i> and the <i>95th
percentile</i> are those of the hourly means, each hour weighted by its good cycles (the
smallest hourly mean at which the running count of cycles, hours sorted by their mean, reaches
50 % or 95 % of all cycles). Spikes shorter than an hour are therefore averaged into their hour.
Jitter is the mean difference between consecutive good cycles.</p>
<p><b>Speed.</b> A test measures upload, then download, each as a series of transfers until one
lasts at least 10 seconds; that transfer is counted second by second. The report judges each
test by the <i>mean</i> of those seconds, in Mbit/s (1 Mbit/s = 1 000 000 bit/s). Median and
10th percentile are interpolated between the two nearest tests, as spreadsheets' PERCENTILE.INC
does. A test <i>reaches 90 % of the maximum</i> when its speed is at least 0.9 times the
contracted maximum, it <i>reaches normally available</i> when at least that speed, and it is
<i>below the minimum</i> when slower than the contracted minimum. Failed tests store nothing and
do not appear.</p>
<p><b>Days and hours</b> are the local time of the measuring computer. A downtime counts on the
day it began.</p>
)";
    H += VerdictMethodHtml(FF.Verdicts);
    Close();
  }

  const TProviderFigures &FF;
  TReportFlavour FFlavour;
  QString H;
};

// Draws the report's SVG charts where the print flavour placed "chart:<index>" images, as
// vectors, so that the PDF's charts stay sharp at any zoom.
class TChartObject : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)
public:
  explicit TChartObject(std::vector<QString> Charts) : FCharts(std::move(Charts)) {}

  // Turns the image's size, given in pixels of 1/96 inch, into units of the paint device. At 300
  // dpi the factor is 3.125, so 680 by 250 becomes 2125 by 781.25.
  QSizeF intrinsicSize(QTextDocument *Document, int, const QTextFormat &Format) override {
    const QTextImageFormat Image = Format.toImageFormat();
    double Scale = 1;
    if (QPaintDevice *Device = Document->documentLayout()->paintDevice())
      Scale = Device->logicalDpiY() / 96.0;
    QSizeF Size = QSizeF(Image.width(), Image.height()) * Scale;
    // A chart never runs past the right margin of the page.
    const QTextFrameFormat Frame = Document->rootFrame()->frameFormat();
    // The width between the margins, in device units. A4 at 300 dpi with 2 cm margins leaves about
    // 2008, so a chart 2125 wide shrinks to about 0.945 of its size, its height with it.
    const double Room = Document->pageSize().width() - Frame.leftMargin() - Frame.rightMargin() -
                        2 * Frame.border();
    if (Room > 0 && Size.width() > Room)
      Size *= Room / Size.width();
    return Size;
  }

  void drawObject(QPainter *Painter, const QRectF &Rect, QTextDocument *, int,
                  const QTextFormat &Format) override {
    const QString Name = Format.toImageFormat().name();
    bool Ok = false;
    // Skips the six characters of the prefix. The number counts only once the checks below have
    // confirmed the prefix, the digits and the range; an image that fails them is left blank.
    const int Index = Name.mid(6).toInt(&Ok);
    if (!Name.startsWith(QStringLiteral("chart:")) || !Ok || Index < 0 ||
        Index >= static_cast<int>(FCharts.size()))
      return;
    QString Svg = FCharts[Index];
    // Inline SVG in HTML needs no namespace, but a standalone SVG document declares one. The first
    // four characters are overwritten, so the drawing must begin directly with its svg tag. Svg is
    // a copy, and FCharts stays as it was for the next draw.
    Svg.replace(0, 4, QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    QSvgRenderer Renderer(Svg.toUtf8());
    Renderer.render(Painter, Rect);
  }

private:
  std::vector<QString> FCharts;
};

} // namespace

QString ProviderReportHtml(const TProviderFigures &Figures, const QDateTime &Generated,
                           TReportFlavour Flavour) {
  return TPage(Figures, Flavour).Html(Generated);
}

// Device must be open for writing; it is neither opened nor closed here.
void WriteProviderReportPdf(QIODevice &Device, const TProviderFigures &Figures,
                            const QDateTime &Generated) {
  QPdfWriter Pdf(&Device);
  Pdf.setTitle(QString("Internet line report %1 to %2")
                   .arg(Figures.Request.From.toString(Qt::ISODate),
                        Figures.Request.To.toString(Qt::ISODate)));
  Pdf.setCreator(QStringLiteral("Vantor"));
  // No margins on the writer, since print brings its own and the two would add up.
  Pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
  // QTextDocument::print keeps 2 cm around the text and numbers the pages below it.
  Pdf.setResolution(300);
  QTextDocument Document;
  TChartObject Charts(ProviderReportCharts(Figures));
  // From here images are drawn by Charts instead of Qt's own handler. The layout does not take
  // ownership, so Charts has to live until print is done.
  Document.documentLayout()->registerHandler(QTextFormat::ImageObject, &Charts);
  // Only the print flavour contains the chart: images; the browser's inline SVG is not something
  // QTextDocument can show.
  Document.setHtml(ProviderReportHtml(Figures, Generated, rfPrint));
  Document.print(&Pdf);
}

// The suffix picks the format: line.PDF is written as PDF, any other name as HTML. Failures are
// reported by throwing std::runtime_error.
void WriteProviderReportFile(const QString &Path, const TProviderFigures &Figures,
                             const QDateTime &Generated) {
  QFile File(Path);
  // An existing file is emptied here, so a later failure leaves it incomplete rather than as it
  // was.
  if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(::Format("Cannot create file \"%s\". %s", qPrintable(Path),
                                      qPrintable(File.errorString())));
  if (Path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive))
    WriteProviderReportPdf(File, Figures, Generated);
  else
    File.write(ProviderReportHtml(Figures, Generated).toUtf8());
  // The writes above are not checked one by one. Buffered data can fail as late as the flush, so
  // the error is looked at after it and before close.
  if (!File.flush() || File.error() != QFileDevice::NoError)
    throw std::runtime_error(File.errorString().toStdString());
  File.close();
}

#include "GUI.Report.Writer.moc"
