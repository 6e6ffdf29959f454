// The agent's page rendered over a real database with a month of data, read back with
// the xmllint tool (the page is well-formed XML as well as HTML) and checked against the
// sqlite3 tool's figures of the same rows.

#include "Core.Web.Page.h"

#include "Common.IsoText.h"
#include "ConsoleData.h"
#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
#include "Core.Web.Html.h"
#include "Core.Workers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// The profile's 30 days end on 2026-11-30, the date Render passes as today, so the expected
// figures don't depend on the real clock.
const TMonthProfile November{2026, 11, 30, 300e6, 45e6, 14};

// Puts the agent's parts together in process, without an agent running. A test inserts rows with
// Execute, renders the page from Parts, then compares what XPath reads from the page with what
// Sqlite3 reads from the same database file.
class WebPage : public ::testing::Test {
protected:
  void SetUp() override {
    Database = std::make_unique<TDatabase>(Dir.Path());
    Logger = std::make_unique<TLogger>();
    Alerts = std::make_unique<TAlertList>(*Database);
    AlertBuffers =
        std::make_unique<TAlertBuffers>(*Alerts, TAlertActionRules::FromConfig(TAgentConfig()));
    Settings = std::make_unique<TSettings>(*Database);
    // Nothing may measure outside loopback.
    TMeasuringWorkers::TOptions Measuring;
    Measuring.UptimeTargets = {"127.0.0.1"};
    Measuring.SpeedTestUrl = "http://127.0.0.1:9";
    Workers = std::make_unique<TMeasuringWorkers>(*Database, Writes, std::move(Measuring));
    // Set before the settings are loaded and saved, so a switch made by those calls reaches
    // Workers. The lambda dereferences Workers when it is called, so Workers must already exist by
    // then.
    Settings->SetWorkerSwitch([this](TSettings &Switched) { Workers->Switch(Switched); });
    Settings->LoadCommonParams();
    // Held to the end of SetUp, over both changes and the save. With both measurements off, the
    // tables hold the rows a test inserts, and AnEmptyDatabaseSaysSo can expect the "off" texts.
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetSpeedEnabled(false);
    Settings->SetUptimeEnabled(false);
    Settings->SaveCommonParams();
  }
  // Releases in the reverse of SetUp's order, so each object goes before the ones it was
  // constructed from: Workers and Settings before Database, AlertBuffers before Alerts.
  void TearDown() override {
    Workers.reset();
    Settings.reset();
    AlertBuffers.reset();
    Alerts.reset();
    Logger.reset();
    Database.reset();
  }

  // The callbacks capture the fixture and read Workers and Verdict when they are called, so a test
  // can set Verdict at any time before it renders. The result must not outlive the fixture.
  TCommandParts Parts() {
    return {*Database,
            *Settings,
            *Alerts,
            *AlertBuffers,
            [this] { return Workers->UptimeMonitor(); },
            [this] { return Workers->SpeedTest(); },
            {},
            [this] { return Verdict; },
            {}};
  }
  // Runs the statements as one transaction under the database lock, so thousands of inserts cost
  // one commit. SQL must end with a semicolon, because COMMIT is appended to it, and must hold no
  // BEGIN of its own, which SQLite refuses inside a transaction.
  void Execute(const std::string &SQL) {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    Database->ExecSQL("BEGIN;\n" + SQL + "\nCOMMIT;");
  }
  // Called by the tests that need it and not by SetUp, so that the others start from empty tables
  // or from rows of their own.
  void FillMonth() {
    Execute(MonthOfDataSql(November) + MonthOfLatencySql(November, 9, 16) +
            PercentileMonthSql(November, {{"127.0.0.1", 4, 0}, {"::1", 6, 2}}) +
            MonthOfVerdictsSql(November));
  }
  std::string Render(TWebPeriod Period, const std::string &Notice = "") {
    TWebPageRequest Request;
    Request.Period = Period;
    Request.CsrfToken = "c5rf";
    Request.Notice = Notice;
    Request.Today = MakeDate(2026, 11, 30);
    return RenderStatusPage(Parts(), Request);
  }
  // The sqlite3 tool's answer to SQL over the agent's database.
  std::string Sqlite3(const std::string &SQL) {
    // A separate process opens the file, so it sees committed rows, which Execute leaves behind.
    // Trailing newlines go so that a single value compares equal to the page's text; the newlines
    // between rows stay for NamesWhereEachDownPeriodWas to split on.
    std::string Output;
    EXPECT_EQ(RunProgram({"sqlite3", TDatabase::DatabasePath(Dir.Path()), SQL}, &Output), 0);
    while (!Output.empty() && Output.back() == '\n')
      Output.pop_back();
    return Output;
  }

  // Declared first and so destroyed last: the directory outlives the database inside it.
  TTempDir Dir{"vtr-webpage"};
  std::unique_ptr<TDatabase> Database;
  // The lambda looks Database up at each call, because the pointer is still null when this member
  // is initialised; SetUp fills it later.
  TPendingWrites Writes{[this] { return Database.get(); }, [] { return nullptr; }};
  std::unique_ptr<TLogger> Logger;
  std::unique_ptr<TAlertList> Alerts;
  std::unique_ptr<TAlertBuffers> AlertBuffers;
  std::unique_ptr<TSettings> Settings;
  std::unique_ptr<TMeasuringWorkers> Workers;
  std::string Verdict;
};

// Well-formed: xmllint reads the page as XML without a complaint.
::testing::AssertionResult WellFormed(const std::string &Page) {
  std::string Output;
  // The page goes in on standard input, and --noout keeps xmllint from printing it back. A bare
  // ampersand or an unclosed tag makes the exit code nonzero.
  if (RunProgram({"xmllint", "--noout", "-"}, &Output, Page) != 0)
    return ::testing::AssertionFailure() << Output;
  return ::testing::AssertionSuccess();
}

// XPath over the page, as text (xmllint --xpath 'string(...)').
std::string XPath(const std::string &Page, const std::string &Expression) {
  std::string Output;
  // The exit code is ignored. string() of a missing node is empty text, so a wrong page shows up
  // as a failed comparison in the caller. One newline is cut, the one xmllint adds, and any others
  // belong to the page's text.
  RunProgram({"xmllint", "--xpath", Expression, "-"}, &Output, Page);
  if (!Output.empty() && Output.back() == '\n')
    Output.pop_back();
  return Output;
}

// Reads the number in the attribute and not the rounded text people see, which is what allows
// tolerances such as 1e-9. If the element is missing, std::stod throws on the empty text and the
// test fails.
double DataValue(const std::string &Page, const std::string &Id) {
  return std::stod(XPath(Page, "string(//*[@id='" + Id + "']/@data-value)"));
}

int Count(const std::string &Page, const std::string &Expression) {
  return std::stoi(XPath(Page, "count(" + Expression + ")"));
}

struct TPeriodCase {
  TWebPeriod Period;
  const char *From;
  int PingRows; // rows of the screen reader's ping table: hours of a day, else days
  // Rows of the speed table: 48 for the single day, else one per day. A day with far more tests
  // shrinks to one row, as ATestEveryMinuteStillMakesASmallPage expects.
  int SpeedRows;
};

// WebPage already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base. SetUp gives each period a fresh database.
class WebPagePeriods : public WebPage, public ::testing::WithParamInterface<TPeriodCase> {};

TEST_P(WebPagePeriods, ShowsThePeriodsFiguresAsTheDatabaseHoldsThem) {
  FillMonth();
  const TPeriodCase &Case = GetParam();
  const std::string Page = Render(Case.Period);
  ASSERT_TRUE(WellFormed(Page));
  // BETWEEN includes both ends, and ISO dates compare correctly as text. SPEED holds full
  // timestamps, so its queries wrap them in date(): '2026-11-30 10:00:00' sorts after
  // '2026-11-30', and the last day would drop out.
  const std::string Range = std::string("BETWEEN '") + Case.From + "' AND '2026-11-30'";
  EXPECT_EQ(XPath(Page, "string(//*[@id='range']/@data-from)"), Case.From);
  // The expected ping is the mean of the rows' own means, so an hour with few pings weighs as much
  // as one with many. A row with no pings divides by zero, which SQLite makes NULL and AVG skips.
  EXPECT_NEAR(
      DataValue(Page, "ping"),
      std::stod(Sqlite3("SELECT AVG(PING_TOTAL / PING_COUNT) FROM UPTIME WHERE DAY " + Range)),
      1e-9);
  EXPECT_EQ(DataValue(Page, "downtime"),
            std::stod(Sqlite3("SELECT TOTAL(DURATION) FROM DOWNTIME WHERE DAY " + Range)));
  EXPECT_NEAR(DataValue(Page, "download"),
              std::stod(Sqlite3("SELECT AVG(MAX_IN) FROM SPEED WHERE date(TIMESTAMP) " + Range)),
              1e-6);
  const double Hours = std::stod(Sqlite3("SELECT COUNT(*) FROM UPTIME WHERE DAY " + Range));
  const double Down = std::stod(Sqlite3("SELECT TOTAL(DURATION) FROM DOWNTIME WHERE DAY " + Range));
  // Each UPTIME row stands for one measured hour, so hours without a row count neither as up nor
  // as down. With 24 rows and 60 s down the result is 1 - 60 / 86400, about 0.9993.
  EXPECT_NEAR(DataValue(Page, "availability"), 1 - Down / (Hours * 3600), 1e-12);
  EXPECT_EQ(XPath(Page, "string(//*[@id='tests'])"),
            Sqlite3("SELECT COUNT(*) FROM SPEED WHERE date(TIMESTAMP) " + Range));
  // The screen reader's tables: a row per hour (a day) or per day.
  EXPECT_EQ(Count(Page, "//section[@aria-labelledby='ping-h']//tbody/tr"), Case.PingRows);
  EXPECT_EQ(Count(Page, "//section[@aria-labelledby='speed-h']//tbody/tr"), Case.SpeedRows);
  // Holds while the period has at most 100 down periods, since the page lists no more than that
  // (see ListsTheNewestDowntimesAndCountsTheRest).
  EXPECT_EQ(Count(Page, "//section[@aria-labelledby='down-h']//tbody/tr"),
            std::stoi(Sqlite3("SELECT COUNT(*) FROM DOWNTIME WHERE DAY " + Range)));
  // The chosen period's link is marked; every link stays on the agent.
  EXPECT_EQ(XPath(Page, "string(//a[@aria-current='page']/@href)"),
            std::string("/?period=") + WebPeriodKey(Case.Period));
  EXPECT_LT(Page.size(), 150000u);
}

// A period includes today: the week goes back six days, from the 30th to the 24th. The month
// begins on the 1st, which here is also 29 days back.
INSTANTIATE_TEST_SUITE_P(Periods, WebPagePeriods,
                         ::testing::Values(TPeriodCase{TWebPeriod::Day, "2026-11-30", 24, 48},
                                           TPeriodCase{TWebPeriod::Week, "2026-11-24", 7, 7},
                                           TPeriodCase{TWebPeriod::Month, "2026-11-01", 30, 30}));

TEST_F(WebPage, NeedsNothingTheContentSecurityPolicyForbids) {
  FillMonth();
  for (TWebPeriod Period : {TWebPeriod::Day, TWebPeriod::Week, TWebPeriod::Month}) {
    const std::string Page = Render(Period);
    for (const char *Forbidden :
         {"<script", "<style", " style=", "http://", "https://", "@import", "javascript:"})
      EXPECT_EQ(Page.find(Forbidden), std::string::npos) << Forbidden;
    // No event handler attribute (onclick=, onload=).
    EXPECT_FALSE(std::regex_search(Page, std::regex(" on[a-z]+=")));
    // Each chart is an image named by its title and described, with a table beside it.
    const int Charts = Count(Page, "//svg");
    EXPECT_EQ(Charts, 3);
    EXPECT_EQ(Count(Page, "//svg[@role='img']"), Charts);
    for (int K = 1; K <= Charts; ++K) {
      // XPath counts from 1. The parentheses pick the K-th chart of the whole page; //svg[K] would
      // count within each parent element.
      const std::string Chart = "(//svg)[" + std::to_string(K) + "]";
      const std::string Id = XPath(Page, "string(" + Chart + "/title/@id)");
      ASSERT_FALSE(Id.empty());
      EXPECT_EQ(XPath(Page, "string(" + Chart + "/@aria-labelledby)"), Id);
      const std::string Desc = XPath(Page, "string(" + Chart + "/desc/@id)");
      EXPECT_EQ(XPath(Page, "string(" + Chart + "/@aria-describedby)"), Desc);
      EXPECT_FALSE(XPath(Page, "string(" + Chart + "/desc)").empty());
      EXPECT_EQ(Count(Page, Chart + "/ancestor::section//table"), 1);
    }
  }
  EXPECT_EQ(WebStyleSheet().find("url("), std::string::npos);
  // Matched without a space after the colon, so the style sheet has to keep this compact spelling.
  EXPECT_NE(WebStyleSheet().find("prefers-color-scheme:dark"), std::string::npos);
}

// Reading through XPath undoes one level of escaping, so getting the original text back shows it
// was escaped exactly once. Twice would leave "&lt;" in the result, and not at all would break the
// XML or add elements.
TEST_F(WebPage, EscapesEveryTextItShows) {
  FillMonth();
  Verdict = "provider <b>\"x\" & 'y'</b>";
  TWebPageRequest Request;
  Request.Notice = "<script>alert(1)</script>";
  // Starts by closing the attribute and the tag, so without escaping an img element would appear;
  // the count of zero below checks for that.
  Request.CsrfToken = "\"><img src=x>";
  Request.Today = MakeDate(2026, 11, 30);
  const std::string Page = RenderStatusPage(Parts(), Request);
  ASSERT_TRUE(WellFormed(Page));
  EXPECT_EQ(XPath(Page, "string(//*[@id='verdict'])"), Verdict);
  EXPECT_EQ(XPath(Page, "string(//*[@id='notice'])"), Request.Notice);
  EXPECT_EQ(XPath(Page, "string((//input[@name='csrf'])[1]/@value)"), Request.CsrfToken);
  EXPECT_EQ(Count(Page, "//input[@name='csrf']"), 2);
  EXPECT_EQ(Count(Page, "//img"), 0);
  const std::string Login = RenderLoginPage("Incorrect <password>");
  ASSERT_TRUE(WellFormed(Login));
  EXPECT_EQ(XPath(Login, "string(//*[@id='login-error'])"), "Incorrect <password>");
  EXPECT_EQ(XPath(Login, "string(//form/@action)"), "/login");
}

// Without rows the figures show "-" instead of a zero that would read as a measurement, and the
// three charts are still drawn, each with a text in place of its data.
TEST_F(WebPage, AnEmptyDatabaseSaysSo) {
  const std::string Page = Render(TWebPeriod::Month);
  ASSERT_TRUE(WellFormed(Page));
  EXPECT_EQ(XPath(Page, "string(//*[@id='availability'])"), "-");
  EXPECT_EQ(XPath(Page, "string(//*[@id='ping'])"), "-");
  EXPECT_EQ(XPath(Page, "string(//*[@id='state'])"), "Uptime monitoring is off");
  EXPECT_EQ(XPath(Page, "string(//*[@id='speed-test'])"), "Speed tests are off");
  EXPECT_EQ(Count(Page, "//button[@id='run-test'][@disabled]"), 1);
  EXPECT_EQ(Count(Page, "//*[@id='no-downtime']"), 1);
  EXPECT_EQ(Count(Page, "//svg//text[@class='none']"), 3);
}

TEST_F(WebPage, ListsTheNewestDowntimesAndCountsTheRest) {
  std::string SQL;
  // One period a minute from 00:00. The last, K = 149, starts at 149 / 60 = 2 h and 149 % 60 = 29
  // min, so 02:29 must head the list.
  for (int K = 0; K < 150; ++K)
    SQL += "INSERT INTO DOWNTIME VALUES ('2026-11-30', '" +
           IsoTimeText(MakeTime(K / 60, K % 60, 0)) + "', 30);\n";
  Execute(SQL);
  const std::string Page = Render(TWebPeriod::Day);
  ASSERT_TRUE(WellFormed(Page));
  EXPECT_EQ(Count(Page, "//section[@aria-labelledby='down-h']//tbody/tr"), 100);
  EXPECT_EQ(XPath(Page, "string((//section[@aria-labelledby='down-h']//tbody/tr)[1]/th)"),
            "2026-11-30 02:29");
  EXPECT_NE(XPath(Page, "string(//section[@aria-labelledby='down-h']/p)").find("50 older"),
            std::string::npos);
  // The total covers the 50 unlisted periods too: 150 * 30 s = 4500 s.
  EXPECT_EQ(DataValue(Page, "downtime"), 4500);
}

// Each down period's "Where" is its stored verdict and why, as the sqlite3 tool reads the
// rows; a period without a verdict (recorded before faults were located) shows "—", and
// the name-resolution periods, which are no downtime, add no row.
TEST_F(WebPage, NamesWhereEachDownPeriodWas) {
  FillMonth();
  // Two down periods that must show "—": the first has no verdict row, and the second has one of
  // kind 'dns' alone, which the join on kind 'down' leaves out.
  Execute("INSERT INTO DOWNTIME VALUES ('2026-11-30', '23:00:00', 60);\n"
          "INSERT INTO DOWNTIME VALUES ('2026-11-03', '04:05:06', 75);\n"
          "INSERT INTO OUTAGE_VERDICT VALUES ('2026-11-03', '04:05:06', 'dns', 75, 'dns', 0, 0, "
          "0, 0, 'targets answer, every resolver fails');");
  const std::string Page = Render(TWebPeriod::Month);
  ASSERT_TRUE(WellFormed(Page));
  // One line per down period, newest first like the page, such as "2026-11-03 04:05|—". The LEFT
  // JOIN keeps periods without a verdict; joining text to NULL gives NULL, which COALESCE turns
  // into the dash.
  std::istringstream Expected(
      Sqlite3("SELECT D.DAY || ' ' || substr(D.STARTED, 1, 5) || '|' || COALESCE(CASE V.VERDICT "
              "WHEN 'home' THEN 'home network' WHEN 'beyond' THEN 'beyond the provider' "
              "ELSE V.VERDICT END || ' (' || V.REASON || ')', '—') FROM DOWNTIME D "
              "LEFT JOIN OUTAGE_VERDICT V ON V.DAY = D.DAY AND V.STARTED = D.STARTED AND "
              "V.KIND = 'down' ORDER BY D.DAY DESC, D.STARTED DESC"));
  const std::string Rows = "//section[@aria-labelledby='down-h']//tbody/tr";
  EXPECT_EQ(XPath(Page, "string(//section[@aria-labelledby='down-h']//thead/tr/th[3])"), "Where");
  int K = 0, Verdicts = 0;
  for (std::string Line; std::getline(Expected, Line);) {
    const std::string Row = "(" + Rows + ")[" + std::to_string(++K) + "]";
    // The row's first cell is a th, so the third column, "Where", is td[2].
    EXPECT_EQ(XPath(Page, "concat(string(" + Row + "/th), '|', string(" + Row + "/td[2]))"), Line);
    // Counts the lines without a dash, so no stored reason may contain one.
    Verdicts += Line.find("—") == std::string::npos;
  }
  EXPECT_EQ(Count(Page, Rows), K);
  // The two periods inserted above are the ones without a verdict. The next check keeps the test
  // from passing on a month with hardly any verdicts.
  EXPECT_EQ(Verdicts, K - 2);
  EXPECT_GT(Verdicts, 4);
  EXPECT_LT(Page.size(), 150000u);
}

// K runs from 0 to 43199, which is 30 days of 1440 minutes, ending at 23:59 on the 30th. The
// remainders vary the rates, so the lowest and highest tests differ.
TEST_F(WebPage, ATestEveryMinuteStillMakesASmallPage) {
  // A month of tests a minute apart: 43 200 rows.
  Execute("WITH RECURSIVE N(K) AS (SELECT 0 UNION ALL SELECT K + 1 FROM N WHERE K < 43199) "
          "INSERT INTO SPEED SELECT strftime('%Y-%m-%d %H:%M:%S', '2026-11-01', '+' || K || "
          "' minutes'), 30000000 + K % 7 * 100000, 5000000, 37500000 - K % 11 * 100000, "
          "6000000 FROM N;");
  for (TWebPeriod Period : {TWebPeriod::Day, TWebPeriod::Month}) {
    const std::string Page = Render(Period);
    ASSERT_TRUE(WellFormed(Page));
    EXPECT_LT(Page.size(), 150000u);
    // At most the lowest and the highest test of each unit across the plot.
    const std::string Down = XPath(Page, "string(//path[@class='down']/@d)");
    // Each L is one line segment of the path. Even the day's 1440 tests exceed the limit of 1092,
    // so both periods must be thinned out; the lower bound catches a curve that has lost its
    // shape.
    EXPECT_LE(std::count(Down.begin(), Down.end(), 'L'), 2 * 546);
    EXPECT_GT(std::count(Down.begin(), Down.end(), 'L'), 500);
    // The count shown covers all tests, not just the ones drawn.
    EXPECT_EQ(XPath(Page, "string(//*[@id='tests'])"),
              Period == TWebPeriod::Day ? "1440" : "43200");
  }
  // The day's 1440 tests are summed up in one row.
  EXPECT_EQ(Count(Render(TWebPeriod::Day), "//section[@aria-labelledby='speed-h']//tbody/tr"), 1);
}

struct TTextCase {
  int64_t Seconds;
  const char *Text;
};

// Units that are zero are left out, except when the whole duration is zero: 7650 = 2 * 3600 + 7 *
// 60 + 30, while 3600 is just "1 h".
TEST(WebText, DurationsAsPeopleReadThem) {
  for (const TTextCase &Case :
       {TTextCase{0, "0 s"}, TTextCase{12, "12 s"}, TTextCase{2830, "47 min 10 s"},
        TTextCase{7650, "2 h 7 min 30 s"}, TTextCase{3600, "1 h"}, TTextCase{97200, "1 d 3 h"}})
    EXPECT_EQ(WebDurationText(Case.Seconds), Case.Text) << Case.Seconds;
  // Rates are bytes per second: 37.5e6 * 8 / 1e6 = 300 Mbit/s.
  EXPECT_EQ(WebRateText(37.5e6), "300.0 Mbit/s");
  EXPECT_EQ(WebPercentText(0.0015), "0.15 %");
  // Rounding to one decimal leaves a negative zero, whose minus sign must not be shown.
  EXPECT_EQ(WebFixedText(-0.01, 1), "0.0");
  // The ampersands of the entities themselves must not be escaped again, or "&lt;" would become
  // "&amp;lt;".
  EXPECT_EQ(HtmlEscaped("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

} // namespace
