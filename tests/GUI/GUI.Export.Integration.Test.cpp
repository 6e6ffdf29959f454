// The export actions of the main window, with period data loaded from a real vtragent on
// loopback whose database holds known rows; the files are read back with Python.
#include "ConsoleData.h"
#include "ExportTestSupport.h"
#include "GUI.Export.h"
#include "GUI.Main.Charts.h"
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// November 2026, stored out of order: a lost-only hour, a tie in the mean ping, a speed of
// 0, a downtime over an hour.
const char *const ExportKnownRows = R"(
INSERT INTO SPEED VALUES ('2026-11-11 10:00:00', 2000000, 1500000, 2500000, 1875000);
INSERT INTO SPEED VALUES ('2026-11-10 10:00:00', 1187500, 125, 18837500, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-12', 10, 2147483647, 0, 0, 0, 360);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-12', 9, 20, 6000, 200, 2000, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-10', 9, 11, 125, 10, 27, 1);
INSERT INTO DOWNTIME VALUES ('2026-11-12', '14:30:00', 3900);
INSERT INTO DOWNTIME VALUES ('2026-11-11', '08:00:00', 45);
)";

QString Moment(int Day, int Hour, int Minute = 0) {
  return ShortDateTime(QDateTime(QDate(2026, 11, Day), QTime(Hour, Minute)));
}

std::vector<bool> EnabledExports(TfmVantor &W) {
  emit W.pmExport->aboutToShow(); // as when the Export button's menu opens
  return {W.acExportPingData->isEnabled(), W.acExportSpeedData->isEnabled(),
          W.acExportDowntimeData->isEnabled()};
}

TEST(ExportFromMainWindow, ExportsWhatTheConsoleLoadedFromTheAgent) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  TAgentProcess Agent;
  Agent.Start(); // creates the database
  Agent.Stop();
  FillAgentDatabase(Agent, std::string(ExportKnownRows) + SpeedTestOffSql);
  Agent.Start();

  QTemporaryDir Dir;
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  Options.Today = [] { return QDate(2026, 11, 30); };
  Options.Confirm = [](const QString &) { return true; };
  TfmVantor W(Options);
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  EXPECT_EQ(EnabledExports(W), (std::vector<bool>{false, false, false}));
  TDeviceRow *Row = W.AddDevice("127.0.0.1:" + std::to_string(Agent.Port()), "", "");
  W.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->State() == dsReady; }, 8000));
  W.SelectRows({Row});
  ASSERT_TRUE(QTest::qWaitFor([&] { return W.PeriodData().DownDict().size() == 2; }, 8000));
  ASSERT_EQ(W.PeriodData().PingDict().size(), 3u);
  EXPECT_EQ(EnabledExports(W), (std::vector<bool>{true, true, true}));

  struct TCase {
    QAction *Action;
    const char *File;
    std::vector<QStringList> Rows;
  };
  const TCase Cases[] = {
      {W.acExportPingData,
       "ping.csv",
       {{"Ping Data"},
        {"Date/Time", "Best Ping", "Avg Ping", "Avg Jitter", "Loss"},
        {Moment(10, 9), "11", "12", "3", "9.09"},
        {Moment(12, 9), "20", "30", "10", "0.00"},
        {Moment(12, 10), "2147483647", "0", "0", "100.00"}}},
      {W.acExportSpeedData,
       "speed.csv",
       {{"Speed Data"},
        {"Date/Time", "Avg Download", "Avg Upload", "Max Download", "Max Upload"},
        {Moment(10, 10), "1187500", "125", "18837500", "0"},
        {Moment(11, 10), "2000000", "1500000", "2500000", "1875000"}}},
      {W.acExportDowntimeData,
       "down.csv",
       {{"Downtime Data"},
        {"Date/Time", "Duration"},
        {Moment(11, 8), "45"},
        {Moment(12, 14, 30), "3900"}}},
  };
  for (const TCase &C : Cases) {
    TDialogScript Script("CSV files (*.csv)", Dir.filePath(C.File));
    RunDialogScript(Script);
    C.Action->trigger();
    EXPECT_EQ(Script.DialogTitle, C.Action->text());
    // The device and the period in the proposed name, as the provider report names them.
    EXPECT_EQ(Script.Proposed, ProposedExportName(QString::fromStdString(Row->Device()->ToString()),
                                                  C.Action->text(), W.GetPeriodRange()) +
                                   ".csv")
        << C.File;
    EXPECT_TRUE(Script.Proposed.endsWith(C.Action->text().toLower().replace(' ', '-') +
                                         "-2026-11-01-to-2026-11-30.csv"))
        << Script.Proposed.toStdString();
    const QJsonArray Rows = ReadBack({"csv", Dir.filePath(C.File), ","})["rows"].toArray();
    ASSERT_EQ(Rows.size(), qsizetype(C.Rows.size())) << C.File;
    for (qsizetype K = 0; K < Rows.size(); ++K)
      EXPECT_EQ(Cells(Rows[K]), C.Rows[K]) << C.File << " line " << K;
  }

  // The same speeds as the console shows them, in a page titled with the caption.
  TDialogScript Html("HTML files (*.htm)", Dir.filePath("page"));
  RunDialogScript(Html);
  W.acExportSpeedData->trigger();
  const QJsonObject Page = ReadBack({"html", Dir.filePath("page.htm")});
  EXPECT_EQ(Page["title"].toString(), "Speed Data");
  const QJsonArray PageRows = Page["rows"].toArray();
  ASSERT_EQ(PageRows.size(), 3);
  EXPECT_EQ(Cells(PageRows[1]),
            (QStringList{Moment(10, 10), "9.50 Mbit", "1 Kbit", "151 Mbit", QString(QChar(0xA0))}));

  // The downtime list's wording in a text table.
  TDialogScript Text("Text files (*.txt)", Dir.filePath("down.txt"));
  RunDialogScript(Text);
  W.acExportDowntimeData->trigger();
  QFile File(Dir.filePath("down.txt"));
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  const QByteArray Body = File.readAll();
  EXPECT_TRUE(Body.startsWith("\xEF\xBB\xBF"
                              "Downtime Data\r\n"))
      << Body.toStdString();
  EXPECT_TRUE(Body.contains(" 1 hr 5 min\r\n")) << Body.toStdString();
  EXPECT_TRUE(Body.contains(" 45 sec\r\n")) << Body.toStdString();

  // The extension typed wins over the file type left at CSV: a .txt gets the text table,
  // a .html the page; an extension of no known format keeps the chosen type.
  struct TTypedCase {
    const char *File;
    const char *Starts;
  } Typed[] = {{"typed.txt", "\xEF\xBB\xBF"
                             "Downtime Data\r\n"},
               {"typed.HTML", "\xEF\xBB\xBF<!DOCTYPE html>"},
               {"typed.log", "Downtime Data"}};
  for (const TTypedCase &C : Typed) {
    TDialogScript Script("CSV files (*.csv)", Dir.filePath(C.File));
    RunDialogScript(Script);
    W.acExportDowntimeData->trigger();
    QFile Written(Dir.filePath(C.File));
    ASSERT_TRUE(Written.open(QIODevice::ReadOnly)) << C.File;
    const QByteArray Head = Written.readAll();
    EXPECT_TRUE(Head.startsWith(C.Starts)) << C.File << ": " << Head.left(80).toStdString();
  }
  EXPECT_TRUE(ReadBack({"html", Dir.filePath("typed.HTML")})["title"].toString() ==
              "Downtime Data");
  const QJsonArray LogRows = ReadBack({"csv", Dir.filePath("typed.log"), ","})["rows"].toArray();
  EXPECT_EQ(LogRows.size(), 4);
  QLocale::setDefault(QLocale::c());
}

} // namespace
