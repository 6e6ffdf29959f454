// The main window against a real vtragent on loopback whose database holds known rows.
#include "CommandStandIn.h"
#include "ConsoleData.h"
#include "GUI.Export.h"
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "NovemberRows.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDateTimeAxis>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QValueAxis>
#include <csignal>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

namespace {

using TColumn = TDeviceTableModel::TColumn;

// Lets a stopped agent run again however the test ends.
struct TResume {
  pid_t Pid;
  ~TResume() { kill(Pid, SIGCONT); }
};

bool WaitFor(const std::function<bool()> &Condition, int Ms = 8000) {
  return QTest::qWaitFor(Condition, Ms);
}

std::string DeadHost() {
  return "127.0.0.1:" + std::to_string(FreeTcpPort());
}

class MainWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Agent = StartNovemberAgent(); }
  static void TearDownTestSuite() {
    delete Agent;
    Agent = nullptr;
  }

  TConsoleOptions Options() const {
    TConsoleOptions O = TestConsoleOptions(SettingsPath());
    O.Today = [] { return QDate(2026, 11, 30); };
    O.Confirm = [](const QString &) { return true; };
    return O;
  }
  QString SettingsPath() const { return FDir.filePath("Vantor.conf"); }
  std::string AgentHost() const { return "127.0.0.1:" + std::to_string(Agent->Port()); }
  static QString Cell(TfmVantor &W, TDeviceRow *Row, int Column) {
    int K = W.FModel->RowOf(Row);
    return W.FModel->index(K, Column).data(Qt::DisplayRole).toString();
  }
  // A device connected to the agent, with November's summary.
  TDeviceRow *ConnectedRow(TfmVantor &W) {
    W.cmbPeriod->setCurrentIndex(pcThisMonth);
    TDeviceRow *Row = W.AddDevice(AgentHost(), "", "");
    W.ConnectDevice(Row);
    EXPECT_TRUE(WaitFor([&] {
      return Row->Device()->State() == dsReady && Row->Device()->PeriodInfo().MaxIn > 0;
    })) << Cell(W, Row, 0).toStdString();
    return Row;
  }

  static TAgentProcess *Agent;
  QTemporaryDir FDir;
};

TAgentProcess *MainWindowTest::Agent = nullptr;

TEST_F(MainWindowTest, ShowsThePeriodSummaryOfEveryDevice) {
  TfmVantor W(Options());
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Dead = W.AddDevice(DeadHost(), "", "");
  W.ConnectDevice(Dead);
  TDeviceRow *Row = ConnectedRow(W);
  ASSERT_TRUE(WaitFor([&] { return Dead->Device()->State() == dsNotConnected; }));

  EXPECT_EQ(Cell(W, Row, TColumn::colUpload), "10 Mbit");
  EXPECT_EQ(Cell(W, Row, TColumn::colDownload), "15 Mbit");
  EXPECT_EQ(Cell(W, Row, TColumn::colPing), "27ms");   // (20 + 30 + 30) / 3
  EXPECT_EQ(Cell(W, Row, TColumn::colJitter), "5ms");  // (5 + 10 + 0) / 3
  EXPECT_EQ(Cell(W, Row, TColumn::colLoss), "16.67%"); // (0 + 0 + 0.5) / 3
  EXPECT_EQ(Cell(W, Row, TColumn::colDowntime), "1 hr");
  EXPECT_EQ(Cell(W, Row, TColumn::colStatus), ""); // speed tests are off on this agent
  EXPECT_EQ(W.FModel->index(W.FModel->RowOf(Row), TColumn::colRating)
                .data(TDeviceTableModel::RatingRole)
                .toInt(),
            1); // the loss
  QString DeadName = Cell(W, Dead, TColumn::colName);
  EXPECT_TRUE(
      DeadName.startsWith(QString::fromStdString(Dead->Device()->Host()) + ": Not connected ("))
      << DeadName.toStdString();
  EXPECT_EQ(Cell(W, Dead, TColumn::colUpload), "");

  // The device without data counts its missing speeds as best and sorts above.
  W.stMainView->sortByColumn(TColumn::colRating, Qt::AscendingOrder);
  EXPECT_EQ(W.FProxy->mapToSource(W.FProxy->index(0, 0)).row(), W.FModel->RowOf(Row));
  W.edFind->setText("NOT CONNECTED");
  EXPECT_EQ(W.FProxy->rowCount(), 1);
  W.edFind->clear();
  EXPECT_EQ(W.FProxy->rowCount(), 2);
}

TEST_F(MainWindowTest, LoadsThePeriodDataOfTheSelectedDevice) {
  TfmVantor W(Options());
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Row = ConnectedRow(W);
  W.SelectRows({Row});
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().DownDict().size() == 2; }));
  const TPeriodData &Data = W.PeriodData();
  ASSERT_EQ(Data.SpeedDict().size(), 2u);
  ASSERT_EQ(Data.PingDict().size(), 3u);
  EXPECT_EQ(Data.SpeedDict().at(1)->MaxIn, 2500000);
  EXPECT_EQ(Data.SpeedDict().at(1)->TimeStamp, QDateTime(QDate(2026, 11, 11), QTime(10, 0)));
  EXPECT_EQ(Data.PingDict().at(2)->LostCount, 100);
  EXPECT_DOUBLE_EQ(Data.PingDict().at(2)->GetLoss(), 50);
  EXPECT_EQ(Data.MaxDowntime(), 3000);
  EXPECT_EQ(W.ctSpeed->Series(1)->count(), 2);
  EXPECT_EQ(W.ctPing->Series(0)->count(), 3);
  EXPECT_EQ(W.ctPing->Series(0)->markerSize(), 8);
  EXPECT_EQ(W.ctSpeed->LeftAxis()->max(), 3000000); // 2 500 000 rounded up
  EXPECT_EQ(W.ctPing->LeftAxis()->max(), 30);
  EXPECT_FALSE(W.ctSpeed->Empty());

  // Hover hint over the second download point, none beside it; panning stays on the data.
  W.resize(1000, 700);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  QLineSeries *Download = W.ctSpeed->Series(1);
  QPointF Point = W.ctSpeed->chart()->mapToPosition(Download->at(1), Download);
  QPoint View = W.ctSpeed->mapFromScene(W.ctSpeed->chart()->mapToScene(Point));
  QString Hint = W.ctSpeed->HintAt(View);
  EXPECT_TRUE(Hint.startsWith("Download: 20 Mbit\r\n")) << Hint.toStdString();
  EXPECT_EQ(W.ctSpeed->HintAt(View + QPoint(0, 40)), "");
  W.ctSpeed->Pan(-1e12);
  EXPECT_GE(W.ctSpeed->BottomAxis()->min().toMSecsSinceEpoch(),
            QDateTime(QDate(2026, 11, 10), QTime(0, 0)).toMSecsSinceEpoch());
  W.ctSpeed->Pan(1e12);
  EXPECT_LE(W.ctSpeed->BottomAxis()->max().toMSecsSinceEpoch(),
            QDateTime(QDate(2026, 11, 12), QTime(0, 0)).toMSecsSinceEpoch());

  QAbstractItemModel *List = W.stDowntime->model();
  ASSERT_EQ(List->rowCount(), 2);
  std::vector<QString> Durations = {List->index(0, 1).data().toString(),
                                    List->index(1, 1).data().toString()};
  std::sort(Durations.begin(), Durations.end());
  EXPECT_EQ(Durations, (std::vector<QString>{"10 min", "50 min"}));

  // An older period with nothing in it: empty charts, the axis no longer sized for November.
  W.cmbPeriod->setCurrentIndex(pcLastMonth);
  EXPECT_TRUE(W.PeriodData().SpeedDict().empty());
  ASSERT_TRUE(WaitFor([&] { return W.PeriodDevice() && W.ctSpeed->Empty(); }));
  QTest::qWait(300); // the answer for October arrives and stays empty
  EXPECT_TRUE(W.ctSpeed->Empty());
  EXPECT_TRUE(W.ctPing->Empty());
  EXPECT_EQ(List->rowCount(), 0);
  EXPECT_EQ(W.ctSpeed->LeftAxis()->max(), 1);
}

TEST_F(MainWindowTest, TheValueAxisFitsTheDeviceShownAfterAFasterOne) {
  TAgentProcess Fast;
  Fast.Start();
  Fast.Stop();
  TMonthProfile Gigabit;
  Gigabit.DownloadBits = 1e9;
  Gigabit.UploadBits = 500e6;
  Gigabit.PingMs = 140;
  FillAgentDatabase(Fast, MonthOfDataSql(Gigabit) + SpeedTestOffSql);
  Fast.Start();
  TfmVantor W(Options());
  TDeviceRow *Slow = ConnectedRow(W);
  TDeviceRow *Quick = W.AddDevice("127.0.0.1:" + std::to_string(Fast.Port()), "Gigabit", "");
  W.ConnectDevice(Quick);
  ASSERT_TRUE(WaitFor([&] { return Quick->Device()->State() == dsReady; }));
  W.resize(1000, 700);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));

  W.SelectRows({Quick});
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().SpeedDict().size() > 100; }));
  EXPECT_GE(W.ctSpeed->LeftAxis()->max(), 1e8); // over 800 Mbit
  EXPECT_GE(W.ctPing->LeftAxis()->max(), 100);
  W.SelectRows({Slow});
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().SpeedDict().size() == 2; }));
  // The slow device's own rounded maxima, as when it is the first one shown.
  EXPECT_EQ(W.ctSpeed->LeftAxis()->max(), 3000000);
  EXPECT_EQ(W.ctPing->LeftAxis()->max(), 30);
  EXPECT_EQ(W.ctSpeed->LeftLabels().back(), "24 Mbit")
      << W.ctSpeed->LeftLabels().join("|").toStdString();
  QTest::qWait(100);
  W.grab().save(VTR_BINARY_DIR "/chart-axis-slow-after-fast.png");
}

TEST_F(MainWindowTest, AFailedPeriodDataAnswerKeepsWhatWasShownAndMarksTheRow) {
  TfmVantor W(Options());
  TDeviceRow *Row = ConnectedRow(W);
  W.SelectRows({Row});
  // Every answer of the selection is in (the latency under load comes last) before the
  // agent freezes, so that only the reload below meets the short time-outs.
  ASSERT_TRUE(WaitFor([&] {
    return W.PeriodData().DownDict().size() == 2 && W.PeriodData().LatencyDict().size() == 2 &&
           Row->Device()->Idle();
  }));
  Row->Device()->Client().SetTimeouts(std::chrono::milliseconds(500),
                                      std::chrono::milliseconds(500));
  TResume Resume{Agent->Pid()};
  StopProcess(Agent->Pid());
  W.ReloadPeriodData();                        // as after a speed test or a reset
  EXPECT_EQ(W.ctSpeed->Series(1)->count(), 2); // shown while the answer is awaited
  ASSERT_TRUE(WaitFor([&] { return Row->Device()->State() == dsNotConnected; }));
  QTest::qWait(100);
  EXPECT_EQ(W.PeriodData().SpeedDict().size(), 2u);
  EXPECT_EQ(W.ctSpeed->Series(1)->count(), 2);
  EXPECT_EQ(W.ctPing->Series(0)->count(), 3);
  EXPECT_EQ(W.stDowntime->model()->rowCount(), 2);
  QString Name = Cell(W, Row, TColumn::colName);
  EXPECT_TRUE(Name.contains(": Not connected (")) << Name.toStdString();
}

TEST_F(MainWindowTest, AnAlertListTheConsoleCannotReadMarksTheDeviceNotConnected) {
  // The agent of this build always sends a list it can read itself; one of another
  // build may not. A scripted stand-in gives the console such lists.
  struct TCase {
    const char *Json;
    const char *Reason; // in the row's text
  } Cases[] = {
      {R"({"not": "a list"})", "json text is not an array"},
      {"garbage", "parse error"},
  };
  for (const TCase &C : Cases) {
    TRecordingServer StandIn({TRecordingServer::Carrying("json", C.Json)});
    TMessageBoxAnswerer Answerer;
    QFile::remove(SettingsPath()); // no device of the case before
    TfmVantor W(Options());
    TDeviceRow *Row = W.AddDevice(StandIn.Host(), "", "");
    W.SelectRows({Row});
    Row->Device()->SetState(dsReady); // the stand-in has no session to set up
    W.acAlertsExecute();
    ASSERT_TRUE(WaitFor([&] { return Row->Device()->State() == dsNotConnected; })) << C.Json;
    QTest::qWait(100);
    EXPECT_TRUE(Answerer.Seen().empty()) << C.Json;
    QString Name = Cell(W, Row, TColumn::colName);
    EXPECT_TRUE(Name.contains(": Not connected (")) << Name.toStdString();
    EXPECT_TRUE(Name.contains(C.Reason)) << Name.toStdString();
    EXPECT_EQ(W.RowCount(), 1);
  }
}

TEST_F(MainWindowTest, AnswersToAnEarlierRequestAreDropped) {
  TfmVantor W(Options());
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Row = ConnectedRow(W);
  W.SelectRows({Row});
  // Three requests in a row: only the last may fill the list, so every row refers to an item
  // of the current dictionary and none is counted twice.
  W.ReloadPeriodData();
  W.ReloadPeriodData();
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().DownDict().size() == 2; }));
  QTest::qWait(500);
  EXPECT_EQ(W.PeriodData().SpeedDict().size(), 2u);
  EXPECT_EQ(W.ctSpeed->Series(0)->count(), 2);
  EXPECT_EQ(W.stDowntime->model()->rowCount(), 2);
}

TEST_F(MainWindowTest, TimerRetriesOnTheMinuteAndReloadsAfterTests) {
  TfmVantor W(Options());
  TDeviceRow *Dead = W.AddDevice(DeadHost(), "", "");
  W.tmMainTimer(); // count 0: connect every device that is not connected
  EXPECT_EQ(Dead->Device()->State(), dsConnecting);
  ASSERT_TRUE(WaitFor([&] { return Dead->Device()->State() == dsNotConnected; }));
  for (int K = 1; K < 60; ++K) {
    W.tmMainTimer();
    ASSERT_EQ(Dead->Device()->State(), dsNotConnected) << "tick " << K;
  }
  W.tmMainTimer(); // count 60
  EXPECT_EQ(Dead->Device()->State(), dsConnecting);
  EXPECT_EQ(W.TimerCount(), 61);

  // A speed test seen running sets the reload pending; the status answer shows it idle, and
  // the next tick reloads the period data and clears the flag.
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Row = ConnectedRow(W);
  W.SelectRows({Row});
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().DownDict().size() == 2; }));
  Row->Device()->SetTestState(tsUpload);
  Row->Device()->PeriodInfo() = TPeriodInfo{};
  W.tmMainTimer(); // busy: the status is polled and the reload is pending
  EXPECT_TRUE(W.UpdatePending());
  ASSERT_TRUE(WaitFor([&] { return Row->Device()->TestState() == tsIdle; }));
  W.tmMainTimer(); // idle again: summaries refreshed, period data reloaded
  EXPECT_FALSE(W.UpdatePending());
  ASSERT_TRUE(WaitFor([&] {
    return Row->Device()->PeriodInfo().MaxIn > 0 && W.PeriodData().DownDict().size() == 2;
  }));
}

namespace {

// Forwards command requests to the agent and counts them by command, so that one
// agent can stand for several devices whose requests are counted apart.
class TCountingProxy {
public:
  // Refused: a command the proxy answers as an agent of an earlier release does.
  explicit TCountingProxy(int AgentPort, TXMLCommand Refused = XmlInvalidCommand)
      : FAgent("127.0.0.1", AgentPort) {
    FServer.Post("/", [this, Refused](const httplib::Request &Req, httplib::Response &Res) {
      std::string Body = Req.body;
      TCommandReader Reader(Body);
      Reader.Load();
      {
        std::lock_guard Guard(FLock);
        ++FCounts[Reader.Command()];
      }
      if (Reader.Command() == Refused && Refused != XmlInvalidCommand) {
        std::string Out;
        TCommandWriter Writer(Out);
        Writer.SetCommand(Refused);
        Writer.SetSuccess(false);
        Writer.SetMessage(UnimplementedCommandText);
        Writer.Save();
        Res.set_content(Out, "text/html; charset=utf-8");
        return;
      }
      httplib::Headers Headers = {{"Authorization", Req.get_header_value("Authorization")}};
      std::lock_guard Guard(FAgentLock);
      auto Answer = FAgent.Post("/", Headers, Req.body, "");
      Res.status = Answer ? Answer->status : 502;
      if (Answer)
        Res.set_content(Answer->body, "text/html; charset=utf-8");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TCountingProxy() {
    FServer.stop();
    FThread.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  int Count(TXMLCommand Command) {
    std::lock_guard Guard(FLock);
    return FCounts[Command];
  }

private:
  httplib::Server FServer;
  httplib::Client FAgent;
  std::mutex FAgentLock, FLock;
  std::map<TXMLCommand, int> FCounts;
  int FPort = 0;
  std::thread FThread;
};

} // namespace

// Devices that connect together are each asked once for their summary and status,
// not again whenever another one becomes ready.
TEST_F(MainWindowTest, ConnectingDevicesAreEachAskedOnce) {
  TfmVantor W(Options());
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  std::vector<std::unique_ptr<TCountingProxy>> Proxies;
  std::vector<TDeviceRow *> Rows;
  for (int K = 0; K < 4; ++K) {
    Proxies.push_back(std::make_unique<TCountingProxy>(Agent->Port()));
    Rows.push_back(W.AddDevice(Proxies.back()->Host(), "", ""));
  }
  for (TDeviceRow *Row : Rows)
    W.ConnectDevice(Row);
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(Rows.begin(), Rows.end(), [](TDeviceRow *Row) {
      return Row->Device()->State() == dsReady && Row->Device()->PeriodInfo().MaxIn > 0;
    });
  }));
  QTest::qWait(300);
  for (size_t K = 0; K < Proxies.size(); ++K) {
    EXPECT_EQ(Proxies[K]->Count(XmlSessionSetup), 1) << "device " << K;
    EXPECT_EQ(Proxies[K]->Count(XmlGetPeriodInfo), 1) << "device " << K;
    EXPECT_EQ(Proxies[K]->Count(XmlGetStatus), 1) << "device " << K;
    EXPECT_EQ(Proxies[K]->Count(XmlGetResponsiveness), 1) << "device " << K;
  }
  for (TDeviceRow *Row : Rows)
    EXPECT_EQ(Cell(W, Row, TColumn::colDownload), "15 Mbit");
  // A new period choice still asks every device.
  W.cmbPeriod->setCurrentIndex(pcLastMonth);
  ASSERT_TRUE(WaitFor([&] { return Proxies.back()->Count(XmlGetPeriodInfo) == 2; }));
  for (size_t K = 0; K < Proxies.size(); ++K)
    EXPECT_TRUE(WaitFor([&] { return Proxies[K]->Count(XmlGetPeriodInfo) == 2; })) << K;
}

// The last test of the period in the table, every test in the chart and the export; an agent
// of an earlier release shows "—", stays connected and is not asked again.
TEST_F(MainWindowTest, ShowsLatencyUnderLoadAndADashForAnAgentWithout) {
  TCountingProxy Older(Agent->Port(), XmlGetResponsiveness); // outlives the window's connection
  TfmVantor W(Options());
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Old = W.AddDevice(Older.Host(), "", "");
  W.ConnectDevice(Old);
  TDeviceRow *Row = ConnectedRow(W);
  ASSERT_TRUE(WaitFor([&] {
    return !Row->Device()->LoadedInfo().Grade.empty() &&
           !Old->Device()->Supports(XmlGetResponsiveness);
  }));
  EXPECT_EQ(Cell(W, Row, TColumn::colLoadedPing), "421ms"); // upload, the connection's own
  EXPECT_EQ(Cell(W, Row, TColumn::colGrade), "F");          // 420.2 - 14 = 406 ms added
  EXPECT_EQ(Old->Device()->State(), dsReady);
  EXPECT_EQ(Cell(W, Old, TColumn::colLoadedPing), "\u2014");
  EXPECT_EQ(Cell(W, Old, TColumn::colGrade), "\u2014");
  EXPECT_EQ(Cell(W, Old, TColumn::colDownload), "15 Mbit");

  W.SelectRows({Row});
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().LatencyDict().size() == 2; }));
  for (int K = 0; K < 3; ++K)
    EXPECT_EQ(W.ctLoaded->Series(K)->count(), 2) << K;
  EXPECT_EQ(W.ctLoaded->Series(2)->at(1).y(), 420.2);
  EXPECT_EQ(W.ctLoaded->LeftAxis()->max(), 500);
  emit W.pmExport->aboutToShow();
  EXPECT_TRUE(W.acExportLatencyData->isEnabled());
  QTemporaryDir Dir;
  WriteReportFile(Dir.filePath("loaded.csv"), efCSV, "Latency Under Load", LatencyHeadings(),
                  [&](IReportWriter &Writer, bool Formatted) {
                    ExportLatencyData(Writer, Formatted, W.PeriodData().LatencyDict());
                  });
  QFile Csv(Dir.filePath("loaded.csv"));
  ASSERT_TRUE(Csv.open(QIODevice::ReadOnly));
  QString Text = QString::fromUtf8(Csv.readAll());
  EXPECT_TRUE(Text.contains(",12,60,80,100,150,480,C\r\n")) << Text.toStdString();
  EXPECT_TRUE(Text.contains(",14,200,310,380,420,180,F\r\n")) << Text.toStdString();

  // The older agent: nothing to chart or export, and its period data as always.
  W.SelectRows({Old});
  ASSERT_TRUE(WaitFor([&] { return W.PeriodData().SpeedDict().size() == 2; }));
  QTest::qWait(200);
  EXPECT_TRUE(W.ctLoaded->Empty());
  emit W.pmExport->aboutToShow();
  EXPECT_FALSE(W.acExportLatencyData->isEnabled());
  W.cmbPeriod->setCurrentIndex(pcLastMonth);
  QTest::qWait(300);
  EXPECT_EQ(Older.Count(XmlGetResponsiveness), 1);
  EXPECT_EQ(Old->Device()->State(), dsReady);
}

TEST_F(MainWindowTest, SettingsSurviveARestart) {
  const std::string LongPassword(100, 'p'); // Base64 longer than one 76-character line
  std::string First = DeadHost(), Second = DeadHost();
  {
    TfmVantor W(Options());
    W.AddDevice(First, "Office", LongPassword);
    W.AddDevice(Second, "", "s3cr\u00e9t");
    W.mmiColumns->actions()[TColumn::colJitter]->trigger(); // View > Columns > Jitter off
    EXPECT_TRUE(W.stMainView->isColumnHidden(TColumn::colJitter));
    W.stMainView->setColumnWidth(TColumn::colStatus, 150);
    W.stMainView->header()->moveSection(TColumn::colRating, 1);
    W.setGeometry(40, 50, 900, 600);
    W.show();
    W.SaveSettings(); // normal: the bounds are written
    W.setGeometry(10, 10, 300, 200);
    W.setWindowState(Qt::WindowMinimized); // minimised: the bounds are left as they were
  }
  QFile File(SettingsPath());
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  QByteArray Text = File.readAll();
  EXPECT_TRUE(Text.contains("State=1")) << Text.toStdString();
  EXPECT_FALSE(Text.contains(QByteArray::fromStdString(LongPassword)));
  struct stat Info {};
  ASSERT_EQ(stat(SettingsPath().toLocal8Bit().constData(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
  QSettings Raw(SettingsPath(), QSettings::IniFormat);
  EXPECT_TRUE(Raw.value("Auto/Pass0").toString().contains("\r\n"));
  EXPECT_EQ(Raw.value("Auto/Count").toInt(), 2);
  EXPECT_EQ(Raw.value("Main/Width").toInt(), 900);

  TfmVantor W(Options());
  EXPECT_FALSE(W.isMinimized());
  ASSERT_EQ(W.RowCount(), 2);
  EXPECT_EQ(W.Row(0)->Device()->Host(), First);
  EXPECT_EQ(W.Row(0)->Device()->Nick(), "Office");
  EXPECT_EQ(W.Row(0)->Device()->Password(), LongPassword);
  EXPECT_EQ(W.Row(1)->Device()->Password(), "s3cr\u00e9t");
  EXPECT_TRUE(W.stMainView->isColumnHidden(TColumn::colJitter));
  EXPECT_FALSE(W.mmiColumns->actions()[TColumn::colJitter]->isChecked());
  EXPECT_EQ(W.stMainView->columnWidth(TColumn::colStatus), 150);
  EXPECT_EQ(W.stMainView->header()->visualIndex(TColumn::colRating), 1);
  EXPECT_EQ(W.geometry().width(), 900);
}

TEST_F(MainWindowTest, WithoutAKeyringPasswordsStayInTheUsersOwnFile) {
  // No session bus: the keyring cannot answer, and the console must neither hang nor lose
  // the password.
  QByteArray Bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vtr-test-bus");
  TConsoleOptions O = Options();
  O.UseKeyring = true;
  std::string Host = DeadHost();
  {
    TfmVantor W(O);
    W.AddDevice(Host, "", "keyring-less");
  }
  TfmVantor W(O);
  ASSERT_EQ(W.RowCount(), 1);
  EXPECT_EQ(W.Row(0)->Device()->Password(), "keyring-less");
  QSettings Raw(SettingsPath(), QSettings::IniFormat);
  EXPECT_TRUE(Raw.contains("Auto/Pass0"));
  struct stat Info {};
  ASSERT_EQ(stat(SettingsPath().toLocal8Bit().constData(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 077, 0u);
  if (Bus.isNull())
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", Bus);
}

TEST_F(MainWindowTest, PreferencesSaveOnCancelAndApplyOnOk) {
  TfmVantor W(Options());
  auto Answer = [](bool Accept) {
    QTimer::singleShot(0, [Accept] {
      auto *Dialog = qobject_cast<TfmPreferences *>(QApplication::activeModalWidget());
      ASSERT_NE(Dialog, nullptr);
      Dialog->cmbColorScheme->setCurrentIndex(6);
      emit Dialog->cmbColorScheme->activated(6);
      Accept ? Dialog->accept() : Dialog->reject();
    });
  };
  Answer(false);
  W.acPreferencesExecute();
  EXPECT_EQ(W.Colors(), ColorSchemes()[0].Colors());
  EXPECT_EQ(W.ColorScheme(), 0);
  EXPECT_TRUE(QFile::exists(SettingsPath())); // saved anyway
  Answer(true);
  W.acPreferencesExecute();
  EXPECT_EQ(W.ColorScheme(), 6);
  EXPECT_EQ(W.Colors(), ColorSchemes()[6].Colors());
  QSettings Raw(SettingsPath(), QSettings::IniFormat);
  EXPECT_EQ(Raw.value("Main/ColorScheme").toInt(), 6);
  EXPECT_EQ(Raw.value("Main/RecvColor").toInt(), ColorToInt(QColor(255, 111, 0)));
}

TEST_F(MainWindowTest, AboutIsAvailableWithoutAnyReadyDevice) {
  TfmVantor W(Options());
  EXPECT_TRUE(W.acAbout->isEnabled()); // no device at all
  TDeviceRow *Dead = W.AddDevice(DeadHost(), "", "");
  W.ConnectDevice(Dead);
  ASSERT_TRUE(WaitFor([&] { return Dead->Device()->State() == dsNotConnected; }));
  W.tmMainTimer();
  EXPECT_TRUE(W.acAbout->isEnabled());
}

TEST_F(MainWindowTest, HelpLinksOpenTheInstalledDocumentationOrTheProjectPage) {
  QTemporaryDir Docs;
  QFile Readme(Docs.filePath("README.md"));
  ASSERT_TRUE(Readme.open(QIODevice::WriteOnly));
  Readme.close();
  const QUrl Local = QUrl::fromLocalFile(Docs.filePath("README.md"));
  struct TCase {
    const char *Name;
    QString DocDir, ProjectPage;
    std::vector<QUrl> Expected; // Online Manual, Web-site, Contact us
    size_t Errors;              // boxes shown
  } Cases[] = {
      {"documentation only", Docs.path(), "", {Local, Local, Local}, 0},
      {"a distributor's page",
       Docs.path(),
       "https://vantor.example.org/",
       {Local, QUrl("https://vantor.example.org/"), QUrl("https://vantor.example.org/")},
       0},
      {"documentation not installed", Docs.filePath("missing"), "", {}, 3},
  };
  for (const TCase &C : Cases) {
    std::vector<QUrl> Opened;
    TConsoleOptions O = Options();
    O.DocDir = C.DocDir;
    O.ProjectPage = C.ProjectPage;
    O.OpenUrl = [&Opened](const QUrl &Url) {
      Opened.push_back(Url);
      return true;
    };
    TMessageBoxAnswerer Answerer;
    TfmVantor W(O);
    for (QAction *Action : {W.acUserManual, W.acWebSite, W.acContactUs}) {
      EXPECT_TRUE(Action->isEnabled()) << C.Name;
      Action->trigger();
    }
    EXPECT_EQ(Opened, C.Expected) << C.Name;
    ASSERT_TRUE(Answerer.WaitFor(C.Errors)) << C.Name;
    if (C.Errors > 0) {
      EXPECT_TRUE(Answerer.Seen()[0].Text.startsWith("The documentation is not installed"))
          << Answerer.Seen()[0].Text.toStdString();
    }
  }
  // The default is where the console package puts its documentation.
  EXPECT_EQ(TConsoleOptions().DocDir, "/usr/share/doc/vantor-console");
}

TEST_F(MainWindowTest, ActionsFollowTheSelection) {
  TfmVantor W(Options());
  TDeviceRow *Dead = W.AddDevice(DeadHost(), "", "");
  TDeviceRow *Row = ConnectedRow(W);
  W.UpdateActions();
  EXPECT_TRUE(W.acAbout->isEnabled());
  EXPECT_FALSE(W.acDeviceRemove->isEnabled());
  W.SelectRows({Row});
  EXPECT_TRUE(W.acDeviceSettings->isEnabled());
  EXPECT_TRUE(W.acReset->isEnabled());
  EXPECT_FALSE(W.acDeviceReconnect->isEnabled());
  EXPECT_EQ(W.acRunNow->isEnabled(), Row->Device()->Settings().SpeedEnabled());
  W.SelectRows({Row, Dead});
  EXPECT_FALSE(W.acDeviceSettings->isEnabled());
  EXPECT_FALSE(W.acDeviceReconnect->isEnabled());
  EXPECT_TRUE(W.acDeviceRemove->isEnabled());
  W.SelectRows({Dead});
  EXPECT_TRUE(W.acDeviceReconnect->isEnabled());
  W.acDeviceRemoveExecute(); // confirmed by the test's answer
  EXPECT_EQ(W.RowCount(), 1);
  EXPECT_EQ(W.Row(0), Row);
}

} // namespace
