// The charts of the main window against a real vtragent whose database holds known rows.
#include "ConsoleData.h"
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>
#include <gtest/gtest.h>

namespace {

// A line on the same network: pings of 0.3 ms (54 ms over 180 cycles), jitter 0.1 ms
// (18 over 179 differences) and latency under load below a millisecond.
const char *const SubMillisecondRows = R"(
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-10', 9, 0, 54, 180, 18, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-10', 10, 0, 36, 180, 18, 0);
INSERT INTO SPEED VALUES ('2026-11-10 10:00:00', 1000000, 500000, 1250000, 625000);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P50, DOWN_P90, UP_P50, UP_P90, RPM, SAMPLES)
  VALUES ('2026-11-10 10:00:00', 0.2, 0.5, 0.8, 0.4, 0.6, 60000, 40);
)";

// Ping averages are 54 / 180 = 0.3 and 36 / 180 = 0.2, so the axis ends at 0.3 in steps of 0.1.
// Under load the highest value is the DOWN_P90 of 0.8, in steps of 0.2. Without a decimal, several
// of these labels would read the same.
TEST(MainWindowCharts, AxesBelowOneMillisecondGetTheDecimalsTheirStepsNeed) {
  TAgentProcess Agent;
  Agent.Start();
  Agent.Stop();
  // The rows are written between two runs, while the agent is stopped, and it finds them when it
  // starts again.
  FillAgentDatabase(Agent, std::string(SubMillisecondRows) + SpeedTestOffSql);
  Agent.Start();
  QTemporaryDir Dir;
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  // Puts the rows of 10 November into the period chosen below.
  Options.Today = [] { return QDate(2026, 11, 30); };
  TfmVantor W(Options);
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Row = W.AddDevice("127.0.0.1:" + std::to_string(Agent.Port()), "Same room", "");
  W.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->State() == dsReady; }, 8000));
  W.resize(1000, 700);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  W.SelectRows({Row});
  // Ping and latency data are waited for together, since the table below checks a chart of each.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return W.PeriodData().PingDict().size() == 2 && !W.PeriodData().LatencyEmpty(); },
      8000));

  struct TCase {
    const char *Chart;
    TPeriodChart *View;
    double Max;
    QStringList Labels;
  } Cases[] = {
      {"ping", W.ctPing, 0.3, {"0.0", "0.1", "0.2", "0.3"}},
      {"under load", W.ctLoaded, 0.8, {"0.0", "0.2", "0.4", "0.6", "0.8"}},
  };
  for (const TCase &C : Cases) {
    // The comparison allows a few units in the last place, because a multiple of 0.1 is seldom
    // exact in binary.
    EXPECT_DOUBLE_EQ(C.View->LeftAxis()->max(), C.Max) << C.Chart;
    EXPECT_EQ(C.View->LeftLabels(), C.Labels)
        << C.Chart << ": " << C.View->LeftLabels().join(", ").toStdString();
    EXPECT_EQ(C.View->LeftAxis()->labelFormat(), "%.1f") << C.Chart;
  }
  W.pcCharts->setCurrentIndex(1);
  // Gives the newly chosen tab time to paint before it is grabbed.
  QTest::qWait(150);
  EXPECT_TRUE(W.grab().save(ScreenshotPath("main-ping-small-values.png")));
}

} // namespace
