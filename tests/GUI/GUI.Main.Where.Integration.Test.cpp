// Where the fault was, in the console, against a real vtragent on loopback whose database
// holds a month of downtimes with their verdicts (OUTAGE_VERDICT rows written with sqlite3):
// the downtime list's Where column with the DNS-only periods among the down periods, and the
// provider report's outages by verdict. The agent's path figures and running outage come
// from a stand-in in front of it; another stand-in answers like an agent without the
// commands, which must give "—" and never an error.
#include "AgentStandIn.h"
#include "ConsoleData.h"
#include "GUI.Http.Client.h"
#include "GUI.Main.Path.h"
#include "GUI.Main.h"
#include "GUI.Report.CommandLine.h"
#include "GUI.Report.Dialog.h"
#include "GUI.Report.Writer.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QFile>
#include <QLabel>
#include <QLineSeries>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

const QDate November30(2026, 11, 30);
const TMonthProfile Line{2026, 11, 30, 250e6, 40e6, 12};

class WhereConsole : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Agent = new TAgentProcess;
    Agent->Start(); // creates the database
    Agent->Stop();
    FillAgentDatabase(*Agent, MonthOfDataSql(Line) + MonthOfVerdictsSql(Line) + SpeedTestOffSql);
    Agent->Start();
  }
  static void TearDownTestSuite() {
    delete Agent;
    Agent = nullptr;
  }

  // A window showing the month of the one device behind Host.
  std::unique_ptr<TfmVantor> Window(const std::string &Host) {
    TConsoleOptions O = TestConsoleOptions(FDir.filePath("Vantor.conf"));
    O.Today = [] { return November30; };
    auto W = std::make_unique<TfmVantor>(O);
    W->cmbPeriod->setCurrentIndex(pcThisMonth);
    W->ConnectDevice(W->AddDevice(Host, "Home", ""));
    EXPECT_TRUE(QTest::qWaitFor([&] { return W->Row(0)->Device()->State() == dsReady; }, 15000));
    W->SelectRows({W->Row(0)});
    return W;
  }

  // The Path page, the last of the window's pages.
  static TPathView *PathOf(const TfmVantor &W) {
    return qobject_cast<TPathView *>(W.pcCharts->widget(W.pcCharts->count() - 1));
  }

  static QString Cell(const QAbstractItemModel &Model, int Row, int Column) {
    return Model.data(Model.index(Row, Column)).toString();
  }

  static TAgentProcess *Agent;
  QTemporaryDir FDir;
  TMessageBoxAnswerer FBoxes;
};

TAgentProcess *WhereConsole::Agent = nullptr;

TEST_F(WhereConsole, DowntimeListStatusAndPathPageTellWhereTheFaultWas) {
  TAgentStandIn StandIn(Agent->Port());
  StandIn.Answer(XmlGetPath, WriteProviderOutageNow);
  StandIn.Answer(XmlGetPathStats,
                 [](TCommandWriter &W) { WriteMonthOfPathStats(W, 2026, 11, 30); });
  StandIn.Answer(XmlGetDnsStats, [](TCommandWriter &W) { WriteMonthOfDnsStats(W, 2026, 11, 30); });
  auto W = Window(StandIn.Host());
  // Eight down periods of the month (days 2, 6, ..., 30) and two of name resolution only.
  const TDowntimeModel &Down = *W->FDownModel;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Down.rowCount() == 10 && PathOf(*W)->FModel->rowCount() == 4; }, 15000))
      << Down.rowCount();
  const QString Expected[] = {"provider (router answers, provider's first hop silent)",
                              "name resolution only (targets answer, every resolver fails)",
                              "home network (router silent)",
                              "beyond the provider (provider's first hop answers, targets silent)",
                              "not measured (the router does not answer pings)",
                              "provider (router answers, provider's first hop silent)"};
  for (int K = 0; K < 6; ++K)
    EXPECT_EQ(Cell(Down, K, TDowntimeModel::colWhere), Expected[K]) << K;
  EXPECT_EQ(Down.RowData(1).Moment, LocalDateTime(QDate(2026, 11, 5), QTime(8, 15)));
  EXPECT_TRUE(Down.RowData(1).Dns);
  // The first provider outage was a quarter in the home network: its tooltip says so.
  EXPECT_TRUE(Down.data(Down.index(0, TDowntimeModel::colWhere), Qt::ToolTipRole)
                  .toString()
                  .startsWith("home network"));

  // The status column, from the running outage.
  W->QueryStatus(W->Row(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !W->Row(0)->Device()->OutageNote().empty(); }, 15000));
  EXPECT_TRUE(Cell(*W->FModel, 0, TDeviceTableModel::colStatus)
                  .startsWith("Line down: provider (router answers, provider's first hop silent)"))
      << Cell(*W->FModel, 0, TDeviceTableModel::colStatus).toStdString();

  // The Path page: per layer and resolver the period's figures and a line of daily medians.
  const TPathModel &Path = *PathOf(*W)->FModel;
  EXPECT_EQ(Cell(Path, 0, TPathModel::colName), "Router (IPv4)");
  EXPECT_EQ(Cell(Path, 1, TPathModel::colAddress), "100.64.0.1");
  EXPECT_EQ(Cell(Path, 3, TPathModel::colName), "DNS 9.9.9.9");
  for (int K = 0; K < 4; ++K)
    for (int Column : {TPathModel::colMedian, TPathModel::colP95, TPathModel::colLoss})
      EXPECT_TRUE(Cell(Path, K, Column).endsWith("ms") || Cell(Path, K, Column).endsWith("%"))
          << K << " " << Column << " " << Cell(Path, K, Column).toStdString();
  const TPathChart &Chart = *PathOf(*W)->ctPath;
  ASSERT_EQ(Chart.LineCount(), 4);
  for (int K = 0; K < 4; ++K)
    EXPECT_EQ(Chart.Line(K)->count(), 30) << K;
  EXPECT_FALSE(PathOf(*W)->Lacking());
  EXPECT_TRUE(FBoxes.Seen().empty());
}

TEST_F(WhereConsole, AgentWithoutTheCommandsShowsDashesAndNoError) {
  TAgentStandIn Older(Agent->Port());
  for (TXMLCommand Command : {XmlGetPath, XmlGetOutages, XmlGetPathStats, XmlGetDnsStats})
    Older.Refuse(Command);
  auto W = Window(Older.Host());
  const TDowntimeModel &Down = *W->FDownModel;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Down.rowCount() == 8 && PathOf(*W)->Lacking(); }, 15000));
  for (int K = 0; K < Down.rowCount(); ++K)
    EXPECT_EQ(Cell(Down, K, TDowntimeModel::colWhere), "\u2014") << K;
  W->pcCharts->setCurrentIndex(4);
  EXPECT_TRUE(PathOf(*W)->lbNote->isVisibleTo(PathOf(*W)));
  EXPECT_TRUE(PathOf(*W)->lbNote->text().startsWith("\u2014"));
  // Asked once; the device stays connected and shows no outage.
  W->QueryStatus(W->Row(0));
  W->ReloadPeriodData();
  EXPECT_TRUE(QTest::qWaitFor([&] { return W->Row(0)->Device()->Idle(); }, 15000));
  for (TXMLCommand Command : {XmlGetPath, XmlGetOutages, XmlGetPathStats, XmlGetDnsStats})
    EXPECT_EQ(Older.Asked(Command), 1) << XMLCommandName(Command);
  EXPECT_EQ(W->Row(0)->Device()->State(), dsReady);
  EXPECT_TRUE(W->Row(0)->Device()->OutageNote().empty());
  EXPECT_TRUE(FBoxes.Seen().empty());
}

// The resolvers' figures straight from the agent's DNS_PROBE rows; the agent answers the
// layers' figures (XmlGetPathStats) but has none (its path probing is off), so only the
// resolvers are listed.
TEST(WhereResolvers, PathPageListsTheAgentsResolvers) {
  TAgentProcess Agent;
  Agent.Start();
  Agent.Stop();
  FillAgentDatabase(Agent, DnsMonthSql() + SpeedTestOffSql);
  Agent.Start();
  QTemporaryDir Dir;
  TConsoleOptions O = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  O.Today = [] { return November30; };
  TfmVantor W(O);
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  W.ConnectDevice(W.AddDevice("127.0.0.1:" + std::to_string(Agent.Port()), "Home", ""));
  ASSERT_TRUE(QTest::qWaitFor([&] { return W.Row(0)->Device()->State() == dsReady; }, 15000));
  W.SelectRows({W.Row(0)});
  TPathView &Path = *qobject_cast<TPathView *>(W.pcCharts->widget(W.pcCharts->count() - 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Path.FModel->rowCount() == 2; }, 15000));
  const std::vector<TPathFigures> &Rows = Path.FModel->Rows();
  EXPECT_EQ(Rows[0].Name, "DNS 192.168.1.1");
  EXPECT_EQ(Rows[0].Answered, 30 * 24 * 360);
  EXPECT_EQ(Rows[0].Lost, 0);
  ASSERT_TRUE(Rows[0].P50 && Rows[1].P50);
  EXPECT_NEAR(*Rows[0].P50, 4, 1.01); // 3 to 6 ms, by the histogram's resolution
  EXPECT_EQ(Rows[1].Name, "DNS 9.9.9.9");
  EXPECT_EQ(Rows[1].Lost, 3 * 36);
  EXPECT_EQ(PathCellText(Rows[1], TPathModel::colLoss),
            QString::number(100.0 * 108 / (30 * 24 * 360), 'f', 2) + " %");
  EXPECT_EQ(Path.ctPath->LineCount(), 2);
  EXPECT_EQ(Path.ctPath->Line(1)->count(), 30);
  EXPECT_FALSE(Path.Lacking());
  EXPECT_TRUE(W.Row(0)->Device()->Supports(XmlGetPathStats));
}

// Pictures for the README: the downtime list with its verdicts and the Path page with a
// month of data, the device's status telling the running outage.
TEST_F(WhereConsole, Screenshots) {
  TAgentStandIn StandIn(Agent->Port());
  StandIn.Answer(XmlGetPath, WriteProviderOutageNow);
  StandIn.Answer(XmlGetPathStats,
                 [](TCommandWriter &W) { WriteMonthOfPathStats(W, 2026, 11, 30); });
  StandIn.Answer(XmlGetDnsStats, [](TCommandWriter &W) { WriteMonthOfDnsStats(W, 2026, 11, 30); });
  {
    QSettings S(FDir.filePath("Vantor.conf"), QSettings::IniFormat);
    S.setValue("Main/Width", 1320);
    S.setValue("Main/Height", 900);
    S.setValue("Main/Left", 0);
    S.setValue("Main/Top", 0);
    S.setValue("Columns/Width0", 200);
    S.setValue("Columns/Width7", 440);
  }
  auto W = Window(StandIn.Host());
  W->show();
  W->QueryStatus(W->Row(0));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return W->FDownModel->rowCount() == 10 && PathOf(*W)->FModel->rowCount() == 4 &&
               !W->Row(0)->Device()->OutageNote().empty() &&
               W->Row(0)->Device()->PeriodInfo().Ping > 0;
      },
      15000));
  W->stDowntime->setColumnWidth(TDowntimeModel::colDuration, 200);
  for (const auto &[Page, Name] : {std::pair{2, "main-downtime-where.png"}, {4, "main-path.png"}}) {
    W->pcCharts->setCurrentIndex(Page);
    QTest::qWait(150); // lets the page lay itself out before the picture
    ASSERT_TRUE(W->grab().toImage().save(ScreenshotPath(Name))) << Name;
  }
}

// The provider report of a real agent's month with verdicts: the outages and their time by
// verdict, the provider's share, and the rule in the method section.
TEST(WhereProviderReport, CountsOutagesByVerdictAndJudgesTheProviderShare) {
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
  Request.Now = QDateTime(QDate(2026, 12, 1), QTime(9, 30));
  const TProviderFigures F =
      ComputeProviderFigures(Request, FetchReportSource(Client, Request.From, Request.To));
  const TVerdictFigures &V = F.Verdicts;
  ASSERT_TRUE(V.Known);
  // The 9th (7650 s) and the 15th (20 s) at the provider, the 21st (2830 s) beyond it, the
  // 4th (10 s) at home, the 27th (30 s) not measured, 900 s of failing resolvers.
  const std::pair<int, int64_t> Expected[] = {{1, 10}, {2, 7670}, {1, 2830}, {1, 30}, {1, 900}};
  ASSERT_EQ(V.ByVerdict.size(), std::size(Expected));
  for (size_t K = 0; K < std::size(Expected); ++K) {
    EXPECT_EQ(V.ByVerdict[K].Outages, Expected[K].first) << V.ByVerdict[K].Key;
    EXPECT_EQ(V.ByVerdict[K].Seconds, Expected[K].second) << V.ByVerdict[K].Key;
  }
  EXPECT_EQ(V.ProviderOutages, 3);
  EXPECT_EQ(V.ProviderSeconds, 7670 + 2830);
  EXPECT_NEAR(*V.ProviderAvailabilityPercent, 100.0 * (1 - 10500.0 / (30 * 86400)), 1e-9);
  // 1054 lost cycles in 8 hours: 765 of the 9th (a quarter at home), 283 of the 21st beyond, and
  // the drops' 1, 2 and 3.
  EXPECT_EQ(V.LossHours, 8);
  const int64_t Lost[4] = {1 + 765 / 4, 765 - 765 / 4 + 2, 283, 3};
  for (int K = 0; K < 4; ++K)
    EXPECT_EQ(V.LostCycles[K], Lost[K]) << K;
  const QString Html = ProviderReportHtml(F, Request.Now);
  for (const char *Text : {"Where the outages were", "Availability, provider's share", "99.595 %",
                           "The provider's share.", "<td>beyond the provider ("})
    EXPECT_TRUE(Html.contains(QString::fromUtf8(Text))) << Text;
}

// An agent without verdicts: the console's report and the command line's are written all
// the same, with "—" for the provider's share and the downtime table as it always was.
TEST_F(WhereConsole, ReportOfAnAgentWithoutVerdictsSaysSoAndKeepsItsTables) {
  TAgentStandIn Older(Agent->Port());
  Older.Refuse(XmlGetOutages);
  auto W = Window(Older.Host());
  TReportRequest Request;
  Request.From = QDate(2026, 11, 1);
  Request.To = QDate(2026, 11, 30);
  const QString Path = FDir.filePath("older.html");
  std::optional<QString> Result;
  RequestProviderReport(W->Row(0)->Device(), Request, Path,
                        [&](const QString &Error) { Result = Error; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return Result.has_value(); }, 15000));
  EXPECT_EQ(Result->toStdString(), "");
  EXPECT_EQ(W->Row(0)->Device()->State(), dsReady);
  QFile File(Path);
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  const QString Html = QString::fromUtf8(File.readAll());
  EXPECT_TRUE(Html.contains("this agent does not locate faults"));
  EXPECT_TRUE(Html.contains("<th>Availability, provider's share</th><td>\u2014</td>"));
  EXPECT_TRUE(Html.contains("<th>Seconds</th></tr>")) << "the downtime table has no Where column";

  TGUIHttpClient Client;
  Client.SetHost(Older.Host());
  const TProviderFigures F =
      ComputeProviderFigures(Request, FetchReportSource(Client, Request.From, Request.To));
  EXPECT_FALSE(F.Verdicts.Known);
  EXPECT_EQ(F.Downtimes.size(), 8u);
  EXPECT_TRUE(FBoxes.Seen().empty());
}

} // namespace
