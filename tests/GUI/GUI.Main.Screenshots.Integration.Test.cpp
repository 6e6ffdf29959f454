// Pictures of the main window for the README: two agents with a month of data and one
// device that cannot be reached, in the light and the dark appearance.
#include "ConsoleData.h"
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

// Fixed to the last day that the generated month covers, so "this month" shows all 30 days and the
// pictures do not change with the clock.
const QDate Today(2026, 11, 30);

// Used for the agent's options and for the generated percentiles, so both speak of the same three
// addresses. Exactly one is IPv6, which the waits in TakeSeries count on.
const std::vector<TLatencyTargetProfile> OfficeTargets = {
    {"127.0.0.1", 4, 0}, {"127.0.0.2", 4, 4}, {"::1", 6, 2}};

TAgentOptions OfficeOptions() {
  TAgentOptions Options;
  // Cleared first so that the agent pings these three targets and no others.
  Options.Targets.clear();
  for (const TLatencyTargetProfile &T : OfficeTargets)
    Options.Targets.push_back(T.Target);
  return Options;
}

// Owns both agents for as long as it lives; the pictures of both appearances are taken from the
// same pair.
struct TLab {
  TAgentProcess Office{OfficeOptions()}, Home;
  TLab() {
    // Each agent is stopped before its database is filled, so it does not run while rows are
    // written, and its second start finds the whole month in place.
    for (TAgentProcess *Agent : {&Office, &Home}) {
      Agent->Start(); // creates the database
      Agent->Stop();
    }
    const TMonthProfile OfficeLine{2026, 11, 30, 320e6, 48e6, 13};
    const TMonthProfile HomeLine{2026, 11, 30, 95e6, 21e6, 24};
    // The office line keeps its queue short; the home modem's upload queue is deep.
    FillAgentDatabase(Office, MonthOfDataSql(OfficeLine) + MonthOfLatencySql(OfficeLine, 9, 16) +
                                  PercentileMonthSql(OfficeLine, OfficeTargets));
    FillAgentDatabase(Home, MonthOfDataSql(HomeLine) + MonthOfLatencySql(HomeLine, 45, 260));
    Office.Start();
    Home.Start();
  }
};

// The file is written out when S is destroyed at the end, so it is complete before the window is
// built from it.
void WriteSettings(const QString &Path, const TLab &Lab, int DeadPort) {
  QSettings S(Path, QSettings::IniFormat);
  S.setValue("Main/Width", 1320);
  S.setValue("Main/Height", 900);
  S.setValue("Main/Left", 0);
  S.setValue("Main/Top", 0);
  S.setValue("Columns/Width0", 330);
  S.setValue("Columns/Width7", 130);
  S.setValue("Columns/Width8", 110);
  // The count goes with the numbered entries below, and their order gives the row numbers that
  // TakeSeries uses: 0 office, 1 home, 2 the device without an agent.
  S.setValue("Auto/Count", 3);
  S.setValue("Auto/Name0", QString("127.0.0.1:%1").arg(Lab.Office.Port()));
  S.setValue("Auto/Nick0", "Office");
  S.setValue("Auto/Name1", QString("127.0.0.1:%1").arg(Lab.Home.Port()));
  S.setValue("Auto/Nick1", "Home");
  S.setValue("Auto/Name2", QString("127.0.0.1:%1").arg(DeadPort));
  S.setValue("Auto/Nick2", "Branch office");
}

// The wait lets the event loop finish layout and painting before the window is grabbed.
void Shoot(TfmVantor &W, const QString &Name) {
  QTest::qWait(150);
  QImage Image = W.grab().toImage();
  ASSERT_TRUE(Image.save(ScreenshotPath(Name + ".png"))) << Name.toStdString();
}

void TakeSeries(const TLab &Lab, bool Dark, const QString &Suffix) {
  // Declared before the window, so the directory with its settings is removed only after the
  // window is gone.
  QTemporaryDir Dir;
  // A free port has no listener, which makes the third device fail to connect.
  WriteSettings(Dir.filePath("Vantor.conf"), Lab, FreeTcpPort());
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  Options.Dark = Dark;
  Options.Today = [] { return Today; };
  TfmVantor W(Options);
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  W.show();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Every part of the picture has to be in: both agents ready with figures, next test and
        // grade, and the third device already given up, not still connecting.
        return W.Row(0)->Device()->State() == dsReady && W.Row(1)->Device()->State() == dsReady &&
               W.Row(2)->Device()->State() == dsNotConnected &&
               W.Row(0)->Device()->PeriodInfo().MaxIn > 0 &&
               W.Row(1)->Device()->PeriodInfo().MaxIn > 0 && W.Row(0)->Device()->NextTest() > 0 &&
               W.Row(1)->Device()->NextTest() > 0 &&
               !W.Row(0)->Device()->LoadedInfo().Grade.empty() &&
               !W.Row(1)->Device()->LoadedInfo().Grade.empty();
      },
      15000));
  W.SelectRows({W.Row(1)}); // the home line, whose upload queue shows under load
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return W.PeriodData().DownDict().size() > 3 && !W.PeriodData().LatencyDict().empty(); },
      15000));
  W.pcCharts->setCurrentIndex(0);
  Shoot(W, "main-speed" + Suffix);
  W.SelectRows({W.Row(0)}); // the office line, whose agent pings three targets
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return W.PeriodData().DownDict().size() > 3 && W.LatencyShown(); }, 15000));
  W.pcCharts->setCurrentIndex(1);
  Shoot(W, "main-ping" + Suffix);
  W.cmbLatencyScope->setCurrentIndex(W.cmbLatencyScope->findText("IPv6"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return W.FTargetsModel->rowCount() == 1; }, 15000));
  // The table and the chart are waited for separately, since a filled table does not prove a
  // filled chart; 30 days of 24 hours make 720 points.
  ASSERT_TRUE(QTest::qWaitFor([&] { return W.ctLatency->Hours().size() == 30 * 24u; }, 15000));
  Shoot(W, "main-ping-ipv6" + Suffix);
  W.cmbLatencyScope->setCurrentIndex(0);
  // Back in the first scope, all three targets must be listed again before the last pictures.
  ASSERT_TRUE(QTest::qWaitFor([&] { return W.FTargetsModel->rowCount() == 3; }, 15000));
  W.pcCharts->setCurrentIndex(2);
  Shoot(W, "main-downtime" + Suffix);
  W.pcCharts->setCurrentIndex(3);
  Shoot(W, "main-targets" + Suffix);
}

// The light series has to come first: the dark appearance is applied to the application and not
// taken back here.
TEST(MainWindowScreenshots, LightAndDark) {
  TLab Lab;
  TakeSeries(Lab, false, "-light");
  ApplyDarkAppearance();
  TakeSeries(Lab, true, "-dark");
}

} // namespace
