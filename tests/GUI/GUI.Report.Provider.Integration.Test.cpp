// The provider report states what the line delivered: every figure must be the one a person
// computes by hand from the agent's rows, whichever way the report is made (console window or
// the command line), and the files must open in the programs people read them with.
#include "ConsoleData.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "GUI.Http.Client.h"
#include "GUI.Main.h"
#include "GUI.Report.CommandLine.h"
#include "GUI.Report.Dialog.h"
#include "GUI.Report.Provider.h"
#include "GUI.Report.Writer.h"
#include "GuiDialogSupport.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <httplib.h>
#include <string>
#include <thread>

namespace {

// Three days of November 2026 and one day after them that the report must leave out.
// Hourly means 10 ms (300 good cycles), 30 ms (400) and 20 ms (100); one hour only lost.
// Download 95, 40, 90, 60 and 85 Mbit/s; upload 19, 8, 21, 12 and 15 Mbit/s (× 125 000 =
// bytes per second).
const char *const KnownRows = R"(
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-10', 9, 8, 3000, 300, 598, 60);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-10', 20, 25, 12000, 400, 0, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-11', 9, 15, 2000, 100, 99, 40);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-12', 10, 2147483647, 0, 0, 0, 360);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-13', 9, 90, 36000, 360, 0, 0);
INSERT INTO SPEED VALUES ('2026-11-10 10:00:00', 11875000, 2375000, 12000000, 2400000);
INSERT INTO SPEED VALUES ('2026-11-10 20:00:00', 5000000, 1000000, 6000000, 1100000);
INSERT INTO SPEED VALUES ('2026-11-11 10:00:00', 11250000, 2625000, 12000000, 2700000);
INSERT INTO SPEED VALUES ('2026-11-11 20:30:00', 7500000, 1500000, 8000000, 1600000);
INSERT INTO SPEED VALUES ('2026-11-12 12:00:00', 10625000, 1875000, 11000000, 1900000);
INSERT INTO SPEED VALUES ('2026-11-13 12:00:00', 1250000, 125000, 1300000, 130000);
INSERT INTO DOWNTIME VALUES ('2026-11-10', '09:50:00', 600);
INSERT INTO DOWNTIME VALUES ('2026-11-11', '09:10:00', 400);
INSERT INTO DOWNTIME VALUES ('2026-11-12', '10:00:00', 3600);
INSERT INTO DOWNTIME VALUES ('2026-11-13', '09:00:00', 7200);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P90, UP_P90, RPM, SAMPLES)
  VALUES ('2026-11-10 10:00:00', 10, 40, 50, 1200, 40);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P90, UP_P90, RPM, SAMPLES)
  VALUES ('2026-11-10 20:00:00', 12, 300, 120, 250, 40);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P90, UP_P90, RPM, SAMPLES)
  VALUES ('2026-11-11 10:00:00', 10, 25, 20, 2400, 40);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P90, RPM, SAMPLES)
  VALUES ('2026-11-12 12:00:00', NULL, 30, 2000, 20);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P90, UP_P90, RPM, SAMPLES)
  VALUES ('2026-11-13 12:00:00', 10, 900, 800, 70, 40);
)";

// The download speeds set limits of 90, 80 and 50 Mbit/s for the counts: 90 % of the maximum of
// 100, the normally available speed and the minimum. The upload names no normally available speed,
// which leaves it the limits 18 and 10 and no value for the normal count.
TReportRequest KnownRequest() {
  TReportRequest Request;
  Request.From = QDate(2026, 11, 10);
  Request.To = QDate(2026, 11, 12);
  Request.Contract.Provider = "Example Net";
  Request.Contract.Down = ParseContractSpeeds("100/80/50");
  Request.Contract.Up = ParseContractSpeeds("20//10");
  return Request;
}

// A fixed time of making, so that what the writers print does not depend on the clock.
const QDateTime Generated(QDate(2026, 12, 1), QTime(9, 30));

// All tests of the suite read from one agent process whose rows are put in once, while Dir is new
// for each test, because GoogleTest builds a fixture object per test. A test must leave the
// agent's rows as they are, since the others count on them.
class ProviderReport : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Agent = new TAgentProcess();
    Agent->Start(); // creates the database
    // The rows are written to the database with the agent down; the second start then serves them.
    Agent->Stop();
    FillAgentDatabase(*Agent, std::string(KnownRows) + SpeedTestOffSql);
    Agent->Start();
  }
  static void TearDownTestSuite() {
    delete Agent;
    Agent = nullptr;
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(Agent->Port()); }

  static TProviderFigures Figures() {
    TGUIHttpClient Client;
    Client.SetHost(Host());
    TReportRequest Request = KnownRequest();
    return ComputeProviderFigures(Request, FetchReportSource(Client, Request.From, Request.To));
  }

  static TAgentProcess *Agent;
  QTemporaryDir Dir;
};
TAgentProcess *ProviderReport::Agent = nullptr;

// Six decimals make doubles comparable as text, and a missing value becomes "none", which cannot
// be confused with a zero.
std::string Text(const std::optional<double> &Value) {
  return Value ? Format("%.6f", *Value) : "none";
}

std::string Text(const std::optional<int> &Value) {
  return Value ? std::to_string(*Value) : "none";
}

// The three days hold 300 + 400 + 100 = 800 good cycles and 60 + 40 + 360 = 460 lost ones, 1260
// together, so availability is 800 / 1260 = 63.492063 %. Three days at one cycle per 10 s make 3 ×
// 8640 = 25920 possible cycles. The mean ping is 17000 / 800 = 21.25 ms.
TEST_F(ProviderReport, SummaryIsWhatTheRowsGiveByHand) {
  const TProviderFigures F = Figures();
  // The median and p95 weigh each hourly mean by its good cycles: 300 at 10 ms and 100 at 20 ms
  // reach half of the 800, so the median is 20, and 95 % falls among the 400 at 30 ms. Jitter
  // divides the differences 598 + 99 = 697 by 797, since an hour of n good cycles has n minus 1
  // differences: 299 + 399 + 99.
  const TReportSummary &S = F.Summary;
  // Days counts from the first day of the period, and Hours is indexed by the hour of the day
  // across all its days. Hour 9 joins the 10th and the 11th: 5000 / 400 = 12.5 ms, and 100 lost of
  // 500 is 20 %. Hour 20 takes the tests at 20:00 and 20:30, 40 and 60 Mbit/s, for a median of 50.
  struct TCase {
    const char *Figure;
    std::string Got, Expected;
  };
  // In order the speeds are 40, 60, 85, 90, 95 down and 8, 12, 15, 19, 21 up. P10 lies 0.4 of the
  // way from the first to the second: 40 + 0.4 × 20 = 48 and 8 + 0.4 × 4 = 9.6. The downloads of
  // 90 and 95 reach 90 % of the maximum, on two different days; 85 still reaches the normal 80,
  // and 40 alone is below 50.
  const TCase Cases[] = {
      {"cycles", std::to_string(S.Cycles), "1260"},
      {"lost cycles", std::to_string(S.LostCycles), "460"},
      {"possible cycles", std::to_string(S.ExpectedCycles), "25920"},
      {"availability", Text(S.AvailabilityPercent), "63.492063"},
      {"loss", Text(S.LossPercent), "36.507937"},
      {"downtimes", std::to_string(S.DowntimeCount), "3"},
      {"downtime total", std::to_string(S.DowntimeTotal), "4600"},
      {"longest downtime", std::to_string(S.DowntimeLongest), "3600"},
      {"mean ping", Text(S.PingMean), "21.250000"},
      {"median ping", Text(S.PingMedian), "20.000000"},
      {"p95 ping", Text(S.PingP95), "30.000000"},
      {"jitter", Text(S.JitterMean), Format("%.6f", 697.0 / 797.0)},
      {"tests", std::to_string(S.Tests), "5"},
      {"test days", std::to_string(S.TestDays), "3"},
      {"download median", Text(S.Down.Median), "85.000000"},
      {"download p10", Text(S.Down.P10), "48.000000"},
      {"download 90 % of max", Text(S.Down.Contract.ReachedNinetyOfMax), "2"},
      {"download days 90 % of max", Text(S.Down.Contract.DaysNinetyOfMax), "2"},
      {"download normal", Text(S.Down.Contract.ReachedNormal), "3"},
      {"download below min", Text(S.Down.Contract.BelowMin), "1"},
      {"upload median", Text(S.Up.Median), "15.000000"},
      {"upload p10", Text(S.Up.P10), "9.600000"},
      {"upload 90 % of max", Text(S.Up.Contract.ReachedNinetyOfMax), "2"},
      {"upload normal (not in the contract)", Text(S.Up.Contract.ReachedNormal), "none"},
      {"upload below min", Text(S.Up.Contract.BelowMin), "1"},
      // Added 15 (A), 40 (B) and 288 ms (D); the test without idle latency has no grade and
      // the F of the 13th lies outside the period.
      {"responsiveness, the median test's grade", S.ResponsivenessGrade.value_or("none"), "B"},
      {"first day availability", Text(F.Days[0].AvailabilityPercent), "92.105263"},
      {"first day ping", Text(F.Days[0].PingMean), Format("%.6f", 15000.0 / 700.0)},
      {"first day download median", Text(F.Days[0].DownMedian), "67.500000"},
      {"first day below min", Text(F.Days[0].DownBelowMin), "1"},
      {"last day availability", Text(F.Days[2].AvailabilityPercent), "0.000000"},
      {"09:00 ping", Text(F.Hours[9].PingMean), "12.500000"},
      {"09:00 loss", Text(F.Hours[9].LossPercent), "20.000000"},
      {"10:00 loss", Text(F.Hours[10].LossPercent), "100.000000"},
      {"10:00 download median", Text(F.Hours[10].DownMedian), "92.500000"},
      {"20:00 download median", Text(F.Hours[20].DownMedian), "50.000000"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(C.Got, C.Expected) << C.Figure;
  EXPECT_EQ(F.Days.size(), 3u);
  EXPECT_EQ(F.Downtimes.size(), 3u);
  EXPECT_EQ(F.Agent.PingInterval, 10);

  // A period that reaches into the future counts only the cycles up to the report's making.
  TGUIHttpClient Client;
  Client.SetHost(Host());
  TReportRequest Request = KnownRequest();
  // Two whole days of 8640 cycles and half of the third, 4320, give 21600.
  Request.Now = QDateTime(QDate(2026, 11, 12), QTime(12, 0));
  EXPECT_EQ(ComputeProviderFigures(Request, FetchReportSource(Client, Request.From, Request.To))
                .Summary.ExpectedCycles,
            21600);
}

// html.parser: balanced tags (SVG's self-closed ones included), no script and nothing
// fetched from elsewhere.
const char *const CheckHtml = R"(
import sys
from html.parser import HTMLParser
VOID = {"meta", "br", "img", "hr", "link", "input"}
class Check(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.ids, self.text = [], [], [], []
    def handle_starttag(self, tag, attrs):
        if tag in ("script", "iframe", "object", "embed", "link", "img"):
            self.errors.append("element " + tag)
        for name, value in attrs:
            if name in ("src", "href", "xlink:href", "srcset", "action") or name.startswith("on"):
                self.errors.append("attribute %s=%s" % (name, value))
            if name == "style" and "url(" in (value or ""):
                self.errors.append("url in style")
            if name == "id":
                self.ids.append(value)
        if tag not in VOID:
            self.stack.append(tag)
    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()
    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("unbalanced </%s>" % tag)
        else:
            self.stack.pop()
    def handle_data(self, data):
        if "url(" in data or "@import" in data:
            self.errors.append("reference in text: " + data.strip()[:40])
        self.text.append(data)
c = Check()
c.feed(open(sys.argv[1], encoding="utf-8").read())
c.close()
if c.stack:
    c.errors.append("unclosed " + " ".join(c.stack))
print(" ".join(c.ids))
print("ERRORS " + "; ".join(c.errors) if c.errors else "OK")
print(" ".join(" ".join(c.text).split()))
)";

// The script prints three lines: the ids in document order, OK or the errors, and the text with
// its blanks squeezed. One string can thus test the order of the sections and the lack of errors
// together.
TEST_F(ProviderReport, HtmlParsesAndNeedsNothingFromElsewhere) {
  const QString Path = Dir.filePath("report.html");
  WriteProviderReportFile(Path, Figures(), Generated);
  std::string Output;
  ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", CheckHtml, Path.toStdString()}, &Output), 0)
      << Output;
  EXPECT_NE(Output.find("summary days downtimes where speed hours method\nOK\n"), std::string::npos)
      << Output;
  for (const char *Figure : {"63.492 %", "36.508 %", "20.0 ms", "30.0 ms", "85.0 Mbit/s",
                             "48.0 Mbit/s", "9.6 Mbit/s", "2 of 5 tests (40.0 %)", "1 hr"})
    EXPECT_NE(Output.find(Figure), std::string::npos) << Figure;
  EXPECT_EQ(Output.find("2026-11-13"), std::string::npos) << "a day outside the period";
  EXPECT_EQ(Output.find("script"), std::string::npos);
  EXPECT_EQ(std::count(Output.begin(), Output.end(), '\n'), 3);
}

// pdftotext must find the figures as text, so a PDF that only holds pictures of its pages would
// fail. The page count is fixed at six: a change of layout or rows that adds a page needs a new
// number here.
TEST_F(ProviderReport, PdfOpensAndHoldsTheSummary) {
  const QString Path = Dir.filePath("report.pdf");
  WriteProviderReportFile(Path, Figures(), Generated);
  std::string Output;
  ASSERT_EQ(RunProgram({"pdftotext", "-layout", Path.toStdString(), "-"}, &Output), 0) << Output;
  for (const char *Figure : {"63.492 %", "36.508 %", "20.0 ms", "30.0 ms", "85.0 Mbit/s",
                             "48.0 Mbit/s", "9.6 Mbit/s", "Example Net", "Day by day", "Method"})
    EXPECT_NE(Output.find(Figure), std::string::npos) << Figure << "\n" << Output;
  std::string Info;
  ASSERT_EQ(RunProgram({"pdfinfo", Path.toStdString()}, &Info), 0) << Info;
  EXPECT_NE(Info.find("A4"), std::string::npos) << Info;
  EXPECT_NE(Info.find("Pages:           6"), std::string::npos) << Info;
}

// The summary of a report file: from its id to the next section.
std::string SummaryOf(const QString &Path) {
  QFile File(Path);
  // Errors come back as text with the path in it, so two files that both fail do not compare equal
  // in the caller.
  if (!File.open(QIODevice::ReadOnly))
    return "cannot read " + Path.toStdString();
  const std::string Html = File.readAll().toStdString();
  const size_t Begin = Html.find("<div id=\"summary\"");
  const size_t End = Html.find("<div id=\"days\"");
  if (Begin == std::string::npos || End == std::string::npos)
    return "no summary in " + Path.toStdString();
  std::string Summary = Html.substr(Begin, End - Begin);
  // Only the moment the report was made may differ.
  const size_t Made = Summary.find("Report made ");
  // The length to erase is taken from a sample, which works as long as the moment is printed with
  // this fixed width; a change of its format must be made here too.
  if (Made != std::string::npos)
    Summary.erase(Made, std::strlen("Report made 2026-12-01 09:30:00"));
  return Summary;
}

// Makes the report three times: through the menu and its dialogs, by RequestProviderReport, and by
// the program started with --report. The first is a PDF and is checked for one figure; the other
// two are HTML and must have the same summary apart from the time of making.
TEST_F(ProviderReport, ConsoleAndCommandLineGiveTheSameFigures) {
  QTemporaryDir Settings;
  TConsoleOptions Options = TestConsoleOptions(Settings.filePath("Vantor.ini"));
  TfmVantor W(Options);
  TDeviceRow *Row = W.AddDevice(Host(), "", "");
  W.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->State() == dsReady; }, 8000));

  // Export > Provider report...: the days and the contract, then the file.
  emit W.pmExport->aboutToShow();
  EXPECT_FALSE(W.acProviderReport->isEnabled()) << "no device selected";
  W.SelectRows({Row});
  // The menu is not opened here, so its signal is sent by hand; the action is enabled or disabled
  // in answer to it.
  emit W.pmExport->aboutToShow();
  ASSERT_TRUE(W.acProviderReport->isEnabled());
  const QString FromAction = Dir.filePath("from-the-menu"); // the type chosen in the dialog
  // The dialogs are modal, so their answers are set up before the action is triggered: first the
  // dates and the contract, then the file name.
  OnModal<TfmProviderReport>([](TfmProviderReport *D) {
    D->deFrom->setDate(QDate(2026, 11, 10));
    D->deTo->setDate(QDate(2026, 11, 12));
    D->LoadContract(KnownRequest().Contract);
    D->fmModalCtlWide->btnOK->click();
  });
  OnModal<QFileDialog>([&](QFileDialog *D) {
    // The filter decides the type: the name has no ending, and the file is expected with .pdf
    // added.
    D->selectNameFilter("PDF files (*.pdf)");
    D->selectFile(FromAction);
    // QFileDialog declares accept as protected and QDialog as public. The call is virtual, so the
    // cast changes the access and not the function that runs.
    static_cast<QDialog *>(D)->accept(); // the file dialog's own accept checks the name
  });
  W.acProviderReport->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(FromAction + ".pdf").size() > 0; }, 8000));
  // The answer handler writes the whole file before the event loop sees it again.
  std::string Text;
  ASSERT_EQ(RunProgram({"pdftotext", FromAction.toStdString() + ".pdf", "-"}, &Text), 0) << Text;
  EXPECT_NE(Text.find("63.492 %"), std::string::npos) << Text;
  // The contract typed into the dialog stays with the device and is also written to the settings
  // file, each direction as one slash-separated text.
  EXPECT_EQ(Row->Device()->Contract(), KnownRequest().Contract);
  EXPECT_EQ(
      QSettings(Options.SettingsFile, QSettings::IniFormat).value("Auto/ContractDown0").toString(),
      "100/80/50");

  const QString FromConsole = Dir.filePath("console.html");
  // Without a value until the callback runs, which tells "not finished" from an empty error text,
  // the sign of success.
  std::optional<QString> Result;
  RequestProviderReport(Row->Device(), KnownRequest(), FromConsole,
                        [&](const QString &Error) { Result = Error; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return Result.has_value(); }, 8000));
  EXPECT_EQ(Result->toStdString(), "");

  const QString FromCommandLine = Dir.filePath("command-line.html");
  const QString PasswordFile = Dir.filePath("password");
  QFile Password(PasswordFile);
  ASSERT_TRUE(Password.open(QIODevice::WriteOnly));
  Password.write("\n"); // the agent's password is still empty
  Password.close();
  std::string Output;
  // The arguments repeat KnownRequest and must change with it, or the summaries differ.
  ASSERT_EQ(RunProgram({VTRCONSOLE_PATH, "--report", "--host", Host(), "--password-file",
                        PasswordFile.toStdString(), "--from", "2026-11-10", "--to", "2026-11-12",
                        "--provider", "Example Net", "--contract-down", "100/80/50",
                        "--contract-up", "20//10", "--output", FromCommandLine.toStdString()},
                       &Output),
            0)
      << Output;
  const std::string Summary = SummaryOf(FromConsole);
  EXPECT_NE(Summary.find("63.492 %"), std::string::npos) << Summary;
  EXPECT_EQ(SummaryOf(FromCommandLine), Summary);
}

// Status 2 stands for arguments that are refused, 1 for a report that fails later; port 1, where
// no agent is expected to answer, brings about the second. 2026-11-31 is refused because November
// has 30 days.
TEST_F(ProviderReport, CommandLineRefusesWhatItCannotUse) {
  struct TCase {
    std::vector<std::string> Arguments;
    int Status;
    const char *Message;
  };
  const std::string Out = Dir.filePath("r.html").toStdString();
  const TCase Cases[] = {
      {{"--host", Host(), "--from", "2026-11-10", "--to", "2026-11-12"}, 2, "--output is required"},
      {{"--host", Host(), "--from", "2026-11-31", "--to", "2026-11-12", "--output", Out},
       2,
       "--from needs a date"},
      {{"--host", Host(), "--from", "2026-11-12", "--to", "2026-11-10", "--output", Out},
       2,
       "--to is before --from"},
      {{"--host", Host(), "--from", "2026-11-10", "--to", "2026-11-12", "--contract-down",
        "100/120", "--output", Out},
       2,
       "normally available speed is above the maximum"},
      {{"--host", "127.0.0.1:1", "--from", "2026-11-10", "--to", "2026-11-12", "--output", Out},
       1,
       "vtrconsole: "},
  };
  for (const TCase &C : Cases) {
    std::vector<std::string> Argv = {VTRCONSOLE_PATH, "--report"};
    Argv.insert(Argv.end(), C.Arguments.begin(), C.Arguments.end());
    std::string Output;
    EXPECT_EQ(RunProgram(Argv, &Output), C.Status) << C.Message << "\n" << Output;
    EXPECT_NE(Output.find(C.Message), std::string::npos) << Output;
  }
}

// An agent started on 2026-11-20 at 06:39 that pinged every 10 s and was set to 30 s at
// 12:00; it ran through 2026-11-21, stopped in the early hours of 2026-11-22 and started
// again at 08:00 at 10 s.
const char *const ScheduleRows = R"(
INSERT INTO PING_SCHEDULE VALUES ('2026-11-20 06:39:00', 10, 1);
INSERT INTO PING_SCHEDULE VALUES ('2026-11-20 12:00:00', 30, 0);
INSERT INTO PING_SCHEDULE VALUES ('2026-11-22 08:00:00', 10, 1);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-20', 6, 10, 1260, 126, 0, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-20', 7, 10, 3600, 360, 0, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-20', 12, 10, 1200, 120, 0, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-21', 0, 10, 1190, 119, 0, 1);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-22', 1, 10, 1200, 120, 0, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-22', 9, 10, 3600, 360, 0, 0);
)";

// Has an agent of its own, because the figures here rest on PING_SCHEDULE rows and on days that
// the other suite does not fill. The order is the same: a first start to create the database, the
// rows while it is stopped, and a second start.
class ProviderReportCycles : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Agent = new TAgentProcess();
    Agent->Start();
    Agent->Stop();
    FillAgentDatabase(*Agent, std::string(ScheduleRows) + SpeedTestOffSql);
    Agent->Start();
  }
  static void TearDownTestSuite() {
    delete Agent;
    Agent = nullptr;
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(Agent->Port()); }

  // Through is either the agent or the relay in front of it, so both tests use the same
  // calculation. The default Now is later than the periods asked for here and cuts nothing off.
  static TProviderFigures FiguresOf(const std::string &Through, QDate From, QDate To,
                                    QDateTime Now = QDateTime(QDate(2026, 12, 1), QTime(9, 30))) {
    TGUIHttpClient Client;
    Client.SetHost(Through);
    TReportRequest Request;
    Request.From = From;
    Request.To = To;
    Request.Now = Now;
    return ComputeProviderFigures(Request, FetchReportSource(Client, From, To));
  }

  static TAgentProcess *Agent;
};
TAgentProcess *ProviderReportCycles::Agent = nullptr;

// A period is cut at each change in the record and each piece is divided by its own interval. The
// last row must equal the sum of the single days, 12966, so no cycles are lost or counted twice at
// midnight.
TEST_F(ProviderReportCycles, PossibleCyclesFollowTheAgentsRecordOfPinging) {
  struct TCase {
    const char *Name;
    QDate From, To;
    QDateTime Now;
    int64_t Expected;
  } const Cases[] = {
      // 06:39 to 12:00 at 10 s: 19 260 s / 10 = 1 926; 12:00 to 24:00 at 30 s: 1 440.
      {"the day of the start and of the change", QDate(2026, 11, 20), QDate(2026, 11, 20),
       QDateTime(QDate(2026, 12, 1), QTime(9, 30)), 3366},
      // 1 926 and 12:00 to 13:00 at 30 s: 120.
      {"made on that day at 13:00", QDate(2026, 11, 20), QDate(2026, 11, 20),
       QDateTime(QDate(2026, 11, 20), QTime(13, 0)), 2046},
      // Running when the day began: 86 400 s / 30.
      {"a whole day at 30 s", QDate(2026, 11, 21), QDate(2026, 11, 21),
       QDateTime(QDate(2026, 12, 1), QTime(9, 30)), 2880},
      // Pinging when the day began (cycles at 01:00), so from 00:00: to 08:00 at 30 s (960)
      // with the stop counted, then at 10 s (5 760).
      {"a stop and a start at another interval", QDate(2026, 11, 22), QDate(2026, 11, 22),
       QDateTime(QDate(2026, 12, 1), QTime(9, 30)), 6720},
      {"the three days", QDate(2026, 11, 20), QDate(2026, 11, 22),
       QDateTime(QDate(2026, 12, 1), QTime(9, 30)), 3366 + 2880 + 6720},
  };
  for (const TCase &C : Cases) {
    const TProviderFigures F = FiguresOf(Host(), C.From, C.To, C.Now);
    EXPECT_EQ(F.Summary.ExpectedCycles, C.Expected) << C.Name;
    EXPECT_TRUE(F.Summary.ExpectedFromSchedule) << C.Name;
  }
  const TProviderFigures Day = FiguresOf(Host(), QDate(2026, 11, 20), QDate(2026, 11, 20));
  // 126 + 360 + 120 good cycles in the three hours of that day that have rows.
  EXPECT_EQ(Day.Summary.Cycles, 606);
  const QString Html = ProviderReportHtml(Day, Generated);
  // Thousands are set apart by a narrow no-break space (U+202F), hence fromUtf8. The < after "1
  // day" makes sure that the singular is used, as "1 days" would not match.
  for (const QString &Text : {QString("2026-11-20 to 2026-11-20 (1 day)"),
                              QString::fromUtf8("606 of 3\u202f366 possible"),
                              QString("<b>Possible cycles.</b>"), QString("on 0 of 1 day<")})
    EXPECT_TRUE(Html.contains(Text)) << Text.toStdString();
}

// Answers XmlGetPingSchedule as an agent without the record does and passes the rest on.
class TAgentWithoutSchedule {
public:
  // Runs an HTTP server in its own thread between the report code and the real agent.
  // bind_to_any_port picks the port before the thread starts, so Host gives a usable address as
  // soon as the constructor returns.
  explicit TAgentWithoutSchedule(int AgentPort) : FAgent("127.0.0.1", AgentPort) {
    FServer.Post("/", [this](const httplib::Request &Req, httplib::Response &Res) {
      std::string Body = Req.body;
      TCommandReader Reader(Body);
      Reader.Load();
      if (Reader.Command() == XmlGetPingSchedule) {
        std::string Out;
        TCommandWriter Writer(Out);
        // The refusal has the form of a normal answer with a failed result inside, so the caller
        // must recognise it by its content and not by the HTTP status.
        Writer.SetCommand(XmlInvalidCommand);
        Writer.SetSuccess(false);
        Writer.SetMessage(UnimplementedCommandText);
        Writer.Save();
        Res.set_content(Out, "text/html; charset=utf-8");
        return;
      }
      const httplib::Headers Headers = {{"Authorization", Req.get_header_value("Authorization")}};
      auto Answer = FAgent.Post("/", Headers, Req.body, "");
      Res.status = Answer ? Answer->status : 502;
      if (Answer)
        Res.set_content(Answer->body, "text/html; charset=utf-8");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    // A request or a stop sent before the server listens could be lost, so the constructor returns
    // only once it is running.
    while (!FServer.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TAgentWithoutSchedule() {
    // stop makes listen_after_bind return, which ends the thread; a join before it would wait
    // forever. The join must be over before the members are destroyed, because the thread uses
    // FServer and a std::thread that is still joinable ends the program.
    FServer.stop();
    FThread.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }

private:
  httplib::Server FServer;
  httplib::Client FAgent;
  int FPort = 0;
  std::thread FThread;
};

// With the record this day gives 3366, as in the test above. Without it the count neither begins
// at 06:39 nor follows the change to 30 s, and comes to 8640.
TEST_F(ProviderReportCycles, AgentWithoutTheRecordGetsTheCountAtItsSetting) {
  TAgentWithoutSchedule Older(Agent->Port());
  const TProviderFigures F = FiguresOf(Older.Host(), QDate(2026, 11, 20), QDate(2026, 11, 20));
  EXPECT_EQ(F.Summary.ExpectedCycles, 86400 / 10); // the whole day at the setting, 10 s
  EXPECT_FALSE(F.Summary.ExpectedFromSchedule);
  const QString Html = ProviderReportHtml(F, Generated);
  EXPECT_TRUE(Html.contains("possible: the period (up to the report's making) at the ping "
                            "interval above"));
  // This heading belongs to reports that have the record, so here only the explanation by the ping
  // interval may appear.
  EXPECT_FALSE(Html.contains("Possible cycles."));
}

// Writes docs/samples/provider-report.html and .pdf from a month with an evening slump, two
// outages (where the fault was) and short drops: VTR_SAMPLES_DIR=$PWD/docs/samples
// build/tests/test_GUI_integration
// --gtest_filter='ProviderReportSamples*'
//   --gtest_filter='ProviderReportSamples*'
TEST(ProviderReportSamples, MonthWithEveningSlumpAndTwoOutages) {
  const QByteArray SamplesDir = qgetenv("VTR_SAMPLES_DIR");
  if (SamplesDir.isEmpty())
    GTEST_SKIP() << "VTR_SAMPLES_DIR is not set";
  TAgentProcess Agent;
  Agent.Start();
  Agent.Stop();
  FillAgentDatabase(Agent, ProviderMonthSql() + ProviderMonthVerdictsSql() + SpeedTestOffSql);
  Agent.Start();
  TGUIHttpClient Client;
  Client.SetHost("127.0.0.1:" + std::to_string(Agent.Port()));
  TReportRequest Request;
  Request.From = QDate(2026, 11, 1);
  Request.To = QDate(2026, 11, 30);
  // All three speeds are given in both directions, so no contract figure is left without a value
  // for want of a limit.
  Request.Contract = {"Example Fibre GmbH", ParseContractSpeeds("250/200/100"),
                      ParseContractSpeeds("40/35/20")};
  TProviderFigures Figures =
      ComputeProviderFigures(Request, FetchReportSource(Client, Request.From, Request.To));
  // As the agent of a home would tell them: the test agent has no speed-test server to use.
  Figures.Agent.Host = "192.168.1.20";
  Figures.Agent.NodeName = "homeserver";
  Figures.Agent.SpeedEnabled = true;
  const QDir Dir(QString::fromLocal8Bit(SamplesDir));
  // The ending of the name picks the format, and both files are written from the same figures.
  for (const char *Name : {"provider-report.html", "provider-report.pdf"})
    WriteProviderReportFile(Dir.filePath(Name), Figures,
                            QDateTime(QDate(2026, 12, 1), QTime(9, 30)));
}

} // namespace
