// The Ping and Targets pages against a real vtragent on loopback whose database holds a
// month of round-trip histograms, and against the same agent behind a stand-in that
// answers like an agent of the first release.
#include "ConsoleData.h"
#include "GUI.Export.h"
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDateTimeAxis>
#include <QFile>
#include <QLineSeries>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QValueAxis>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>

#include <map>
#include <mutex>
#include <thread>

namespace {

const std::vector<TLatencyTargetProfile> Targets = {{"127.0.0.1", 4, 0}, {"::1", 6, 3}};

bool WaitForLatency(const std::function<bool()> &Condition, int Ms = 8000) {
  return QTest::qWaitFor(Condition, Ms);
}

// Passes every exchange to the agent but answers the commands that came after the first
// release with "Unimplemented command", as such an agent does. Counts what it refused.
class TFirstReleaseAgent {
public:
  explicit TFirstReleaseAgent(int AgentPort) : FAgent("127.0.0.1", AgentPort) {
    FServer.Post("/", [this](const httplib::Request &Request, httplib::Response &Response) {
      for (int K = 0; K <= XmlGetAlertFeatures; ++K) {
        auto Command = static_cast<TXMLCommand>(K);
        if (IsLaterCommand(Command) &&
            Request.body.find(">" + std::string(XMLCommandName(Command)) + "<") !=
                std::string::npos) {
          std::lock_guard<std::mutex> Lock(FMutex);
          ++FRefused[Command];
          Response.set_content("\xEF\xBB\xBF<root><command>XmlInvalidCommand</command><status>"
                               "<value>0</value><message>Unimplemented command</message>"
                               "</status></root>",
                               "text/xml");
          return;
        }
      }
      httplib::Headers Headers;
      for (const auto &[Name, Value] : Request.headers)
        if (Name == "Authorization" || Name == "Cookie")
          Headers.emplace(Name, Value);
      auto Answer = FAgent.Post("/", Headers, Request.body, "text/xml");
      if (!Answer) {
        Response.status = 502;
        return;
      }
      Response.status = Answer->status;
      for (const auto &[Name, Value] : Answer->headers)
        if (Name == "WWW-Authenticate" || Name == "Set-Cookie")
          Response.set_header(Name, Value);
      Response.set_content(Answer->body, Answer->get_header_value("Content-Type"));
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TFirstReleaseAgent() {
    FServer.stop();
    FThread.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  // How often each refused command was asked.
  std::map<TXMLCommand, int> Refused() const {
    std::lock_guard<std::mutex> Lock(FMutex);
    return FRefused;
  }

private:
  httplib::Client FAgent;
  httplib::Server FServer;
  int FPort = 0;
  mutable std::mutex FMutex;
  std::map<TXMLCommand, int> FRefused;
  std::thread FThread;
};

class LatencyPagesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TAgentOptions Options;
    Options.Targets = {"127.0.0.1", "::1"};
    Agent = new TAgentProcess(Options);
    Agent->Start(); // creates the database
    Agent->Stop();
    TMonthProfile November;
    November.PingMs = 14;
    FillAgentDatabase(*Agent, MonthOfDataSql(November) + PercentileMonthSql(November, Targets) +
                                  SpeedTestOffSql);
    Agent->Start();
  }
  static void TearDownTestSuite() {
    delete Agent;
    Agent = nullptr;
  }

  TConsoleOptions Options() const {
    TConsoleOptions O = TestConsoleOptions(FDir.filePath("Vantor.conf"));
    O.Today = [] { return QDate(2026, 11, 30); };
    return O;
  }
  // A window showing the device at Host for November.
  TDeviceRow *Shown(TfmVantor &W, const std::string &Host) {
    W.cmbPeriod->setCurrentIndex(pcThisMonth);
    TDeviceRow *Row = W.AddDevice(Host, "", "");
    W.ConnectDevice(Row);
    EXPECT_TRUE(WaitForLatency([&] { return Row->Device()->State() == dsReady; }));
    W.resize(1100, 760);
    W.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&W));
    W.pcCharts->setCurrentIndex(1);
    W.SelectRows({Row});
    EXPECT_TRUE(WaitForLatency([&] { return W.PeriodData().PingDict().size() == 30 * 24u; }));
    return Row;
  }
  static QStringList ScopeTexts(const TfmVantor &W) {
    QStringList Texts;
    for (int K = 0; K < W.cmbLatencyScope->count(); ++K)
      Texts << W.cmbLatencyScope->itemText(K);
    return Texts;
  }

  static TAgentProcess *Agent;
  QTemporaryDir FDir;
};

TAgentProcess *LatencyPagesTest::Agent = nullptr;

TEST_F(LatencyPagesTest, BandedPingPageSelectorAndTargetsFromTheAgent) {
  TfmVantor W(Options());
  TDeviceRow *Row = Shown(W, "127.0.0.1:" + std::to_string(Agent->Port()));
  ASSERT_TRUE(WaitForLatency([&] { return W.LatencyShown(); }));
  EXPECT_EQ(W.FPingStack->currentWidget(), W.ctLatency);
  EXPECT_TRUE(W.pnLatencyScope->isVisible());
  EXPECT_EQ(W.ctLatency->Hours().size(), 30 * 24u);
  EXPECT_EQ(W.ctLatency->LegendTexts(),
            (QStringList{"p10\u2013p90", "p25\u2013p75", "Median, no loss", "Loss \u2264 1 %",
                         "\u2264 5 %", "\u2264 20 %", "> 20 %"}));
  // The IPv6 target was silent from 03:00 to 06:59 on the 24th: a third of all echoes lost.
  const TPercentileHour &Silent = W.ctLatency->Hours()[23 * 24 + 4];
  EXPECT_EQ(Silent.GetTimeStamp(), QDateTime(QDate(2026, 11, 24), QTime(4, 0)));
  EXPECT_EQ(Silent.Lost, 360);
  EXPECT_STREQ(LossClassOf(Silent.GetLoss()).Text, "> 20 %");
  // Bands fit the axis; the scale follows p90, not the odd slow echo.
  int Top = 0;
  for (const TPercentileHour &H : W.ctLatency->Hours()) {
    EXPECT_LE(H.P10, H.P25);
    EXPECT_LE(H.P25, H.P50);
    EXPECT_LE(H.P50, H.P75);
    EXPECT_LE(H.P75, H.P90);
    Top = std::max(Top, H.P90);
  }
  EXPECT_EQ(W.ctLatency->LeftAxis()->max(), RoundUpAxisMax(Top));

  // Hover anywhere above an hour names its spread; panning stays on the data.
  const TPercentileHour &Last = W.ctLatency->Hours().back();
  QTest::qWait(50);
  QPointF Point = W.ctLatency->chart()->mapToPosition(
      QPointF(ChartX(Last.GetTimeStamp()), Last.P90 + 1), W.ctLatency->chart()->series().front());
  QPoint View = W.ctLatency->mapFromScene(W.ctLatency->chart()->mapToScene(Point));
  QString Hint = W.ctLatency->HintAt(View);
  EXPECT_TRUE(Hint.startsWith(QString::asprintf("Median: %dms\r\np25\u2013p75: %d\u2013%dms\r\n",
                                                Last.P50, Last.P25, Last.P75)))
      << Hint.toStdString();
  EXPECT_TRUE(Hint.endsWith(ShortDateTime(Last.GetTimeStamp()))) << Hint.toStdString();
  W.ctLatency->Pan(-1e12);
  EXPECT_GE(W.ctLatency->BottomAxis()->min(), QDateTime(QDate(2026, 11, 1), QTime(0, 0)));
  W.ctLatency->Pan(1e12);
  EXPECT_LE(W.ctLatency->BottomAxis()->max(), QDateTime(QDate(2026, 12, 1), QTime(0, 0)));

  // The selector: all, the families and each target the agent pings; a choice asks again.
  EXPECT_EQ(ScopeTexts(W), (QStringList{"All", "IPv4", "IPv6", "127.0.0.1", "::1"}));
  ASSERT_EQ(W.FTargetsModel->rowCount(), 2);
  const auto AllTargets = W.LatencyData().Targets;
  W.cmbLatencyScope->setCurrentIndex(W.cmbLatencyScope->findText("IPv6"));
  EXPECT_EQ(W.FTargetsModel->rowCount(), 1); // the Targets page shows the family at once
  ASSERT_TRUE(WaitForLatency([&] {
    return !W.ctLatency->Hours().empty() && W.ctLatency->Hours()[23 * 24 + 4].Answered == 0;
  }));
  EXPECT_DOUBLE_EQ(W.ctLatency->Hours()[23 * 24 + 4].GetLoss(), 100);
  EXPECT_EQ(W.cmbLatencyScope->currentText(), "IPv6");
  EXPECT_EQ(W.stTargets->model()->index(0, TTargetsModel::colTarget).data().toString(), "::1");

  // The Targets page shows the agent's figures of the whole period.
  W.cmbLatencyScope->setCurrentIndex(0);
  ASSERT_TRUE(WaitForLatency([&] { return W.FTargetsModel->rowCount() == 2; }));
  for (int K = 0; K < 2; ++K) {
    const TTargetRow &R = W.FTargetsModel->Rows()[static_cast<size_t>(K)];
    const TLatencyTargetItem &T = AllTargets[static_cast<size_t>(K)];
    EXPECT_EQ(R.Target, T.Target);
    EXPECT_EQ(W.FTargetsModel->index(K, TTargetsModel::colMedian).data().toString(),
              QString::asprintf("%d ms", T.Values.P50));
    EXPECT_EQ(W.FTargetsModel->index(K, TTargetsModel::colP95).data().toString(),
              QString::asprintf("%d ms", T.Values.P95));
  }
  EXPECT_GE(AllTargets[1].Values.Lost, 4 * 360); // the silent IPv6 hours

  // The percentile export writes the hours that are shown.
  EXPECT_TRUE(W.acExportPercentileData->isEnabled());
  QString Path = FDir.filePath("percentiles.csv");
  WriteReportFile(Path, efCSV, "Ping Percentiles", PercentileHeadings,
                  [&](IReportWriter &Writer, bool Formatted) {
                    ExportPercentileData(Writer, Formatted, W.LatencyData().Hours);
                  });
  QFile File(Path);
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  EXPECT_EQ(File.readAll().count("\r\n"), 2 + 30 * 24);

  // Another period of the same device keeps the banded chart; nothing there.
  W.cmbPeriod->setCurrentIndex(pcLastMonth);
  EXPECT_TRUE(W.LatencyShown());
  ASSERT_TRUE(
      WaitForLatency([&] { return W.PeriodData().PingDict().empty() && W.ctPing->Empty(); }));
  QTest::qWait(200);
  EXPECT_FALSE(W.acExportPercentileData->isEnabled());
  (void)Row;
}

// Against an agent of the first release the Ping page is the plain chart and nothing says
// more than before; the Targets page has nothing to list.
TEST_F(LatencyPagesTest, AnAgentWithoutPercentilesKeepsThePlainPingChart) {
  TFirstReleaseAgent Old(Agent->Port());
  TfmVantor W(Options());
  TDeviceRow *Row = Shown(W, Old.Host());
  ASSERT_TRUE(WaitForLatency([&] {
    return !Row->Device()->Supports(XmlGetLatency) &&
           !Row->Device()->Supports(XmlGetResponsiveness) && Row->Device()->Idle();
  }));
  // The table and the charts may each have asked for latency under load before the first
  // refusal came back; every newer command is refused once or twice at most.
  const std::map<TXMLCommand, int> Refused = Old.Refused();
  EXPECT_EQ(Refused.at(XmlGetTargets), 1);
  EXPECT_EQ(Refused.at(XmlGetLatency), 1);
  for (const auto &[Command, Count] : Refused)
    EXPECT_LE(Count, 2) << XMLCommandName(Command);
  W.ReloadPeriodData(); // as after a speed test: no new request for percentiles
  ASSERT_TRUE(WaitForLatency([&] { return W.PeriodData().PingDict().size() == 30 * 24u; }));
  QTest::qWait(100);
  EXPECT_EQ(Row->Device()->State(), dsReady);
  EXPECT_FALSE(W.LatencyShown());
  EXPECT_EQ(W.FPingStack->currentWidget(), W.ctPing);
  EXPECT_FALSE(W.pnLatencyScope->isVisible());
  EXPECT_EQ(W.ctPing->Series(0)->count(), 30 * 24);
  EXPECT_EQ(W.FTargetsModel->rowCount(), 0);
  EXPECT_FALSE(W.acExportPercentileData->isEnabled());
  EXPECT_TRUE(W.acExportPingData->isEnabled());
  // Never asked again once refused.
  EXPECT_EQ(Old.Refused(), Refused);
}

} // namespace
