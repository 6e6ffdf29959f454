// The device table against a real vtragent that stops answering (SIGSTOP) and comes back.
#include "ConsoleData.h"
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QBrush>
#include <QHeaderView>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <csignal>
#include <gtest/gtest.h>

namespace {

using TColumn = TDeviceTableModel::TColumn;

// Lets a stopped agent run again however the test ends.
struct TContinueAgent {
  pid_t Pid;
  ~TContinueAgent() { kill(Pid, SIGCONT); }
};

QVariant CellData(TfmVantor &W, TDeviceRow *Row, int Column, int Role) {
  return W.FModel->index(W.FModel->RowOf(Row), Column).data(Role);
}

QString CellText(TfmVantor &W, TDeviceRow *Row, int Column) {
  return CellData(W, Row, Column, Qt::DisplayRole).toString();
}

TEST(DeviceTableUnreachable, TheLastFiguresStayGreyedWithTheirTimeAndTheReason) {
  TAgentProcess Agent; // speed tests on, against a loopback port where nothing listens
  Agent.Start();
  Agent.Stop();
  FillAgentDatabase(Agent, MonthOfDataSql({2026, 11, 30, 95e6, 21e6, 24}));
  Agent.Start();
  QTemporaryDir Dir;
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  Options.Today = [] { return QDate(2026, 11, 30); };
  TfmVantor W(Options);
  W.cmbPeriod->setCurrentIndex(pcThisMonth);
  TDeviceRow *Row = W.AddDevice("127.0.0.1:" + std::to_string(Agent.Port()), "Home", "");
  W.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return Row->Device()->State() == dsReady && Row->Device()->PeriodInfo().MaxIn > 0 &&
               Row->Device()->NextTest() > 0 && Row->Device()->Idle();
      },
      15000));
  W.resize(1100, 600);
  W.stMainView->header()->resizeSection(TColumn::colName, 360);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  EXPECT_TRUE(CellText(W, Row, TColumn::colStatus).startsWith("Next test: "));
  const TColumn Figures[] = {TColumn::colUpload, TColumn::colDownload, TColumn::colPing,
                             TColumn::colJitter, TColumn::colDowntime};
  std::map<int, QString> Before;
  for (TColumn C : Figures) {
    Before[C] = CellText(W, Row, C);
    EXPECT_FALSE(Before[C].isEmpty()) << C;
    EXPECT_FALSE(CellData(W, Row, C, Qt::ForegroundRole).isValid()) << C;
    EXPECT_FALSE(CellData(W, Row, C, Qt::ToolTipRole).isValid()) << C;
  }

  Row->Device()->Client().SetTimeouts(std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(300));
  TContinueAgent Continue{Agent.Pid()};
  StopProcess(Agent.Pid());
  W.QueryStatus(Row); // as at the next status poll
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->State() == dsNotConnected; }, 8000));
  ASSERT_TRUE(Row->Device()->LastAnswer().has_value());
  const QString AsOf = "as of " + ShortDateTime(Row->LastAnswer());
  const QString Reason = "Not connected: " + QString::fromStdString(Row->Device()->LastFailure());
  EXPECT_FALSE(Row->Device()->LastFailure().empty());
  const QColor Grey = QApplication::palette().color(QPalette::Disabled, QPalette::Text);
  for (TColumn C : Figures) {
    EXPECT_EQ(CellText(W, Row, C), Before[C]) << C; // the figures stay
    EXPECT_EQ(CellData(W, Row, C, Qt::ForegroundRole).value<QBrush>().color(), Grey) << C;
    EXPECT_EQ(CellData(W, Row, C, Qt::ToolTipRole).toString(), AsOf + "\n" + Reason) << C;
  }
  // The whole reason in the row's tooltip, whatever the Name column cuts off.
  EXPECT_EQ(CellData(W, Row, TColumn::colName, Qt::ToolTipRole).toString(), Reason);
  EXPECT_TRUE(CellText(W, Row, TColumn::colName).contains(": Not connected ("));
  // No countdown to a test that cannot run.
  EXPECT_EQ(CellText(W, Row, TColumn::colStatus), "");
  EXPECT_TRUE(CellData(W, Row, TColumn::colRating, TDeviceTableModel::StaleRole).toBool());
  QTest::qWait(150);
  EXPECT_TRUE(W.grab().save(ScreenshotPath("main-unreachable-device.png")));

  // Back: current figures again, in the ordinary colour and without the note.
  kill(Agent.Pid(), SIGCONT);
  Row->Device()->Client().SetTimeouts(std::chrono::milliseconds(5000),
                                      std::chrono::milliseconds(5000));
  W.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Row->Device()->State() == dsReady && Row->Device()->NextTest() > 0; }, 15000));
  for (TColumn C : Figures) {
    EXPECT_FALSE(CellData(W, Row, C, Qt::ForegroundRole).isValid()) << C;
    EXPECT_FALSE(CellData(W, Row, C, Qt::ToolTipRole).isValid()) << C;
  }
  EXPECT_TRUE(CellText(W, Row, TColumn::colStatus).startsWith("Next test: "));
}

TEST(DeviceTableNames, TwoAgentsOfOneMachineShowTheirAddressesInTheNameTooltip) {
  TAgentProcess First, Second; // both carry this machine's name
  First.Start();
  Second.Start();
  QTemporaryDir Dir;
  TfmVantor W(TestConsoleOptions(Dir.filePath("Vantor.conf")));
  TDeviceRow *A = W.AddDevice("127.0.0.1:" + std::to_string(First.Port()), "", "");
  TDeviceRow *B = W.AddDevice("127.0.0.1:" + std::to_string(Second.Port()), "", "");
  for (TDeviceRow *Row : {A, B})
    W.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return A->Device()->State() == dsReady && B->Device()->State() == dsReady; }, 8000));
  ASSERT_EQ(CellText(W, A, TColumn::colName), CellText(W, B, TColumn::colName));
  for (TDeviceRow *Row : {A, B})
    EXPECT_EQ(CellData(W, Row, TColumn::colName, Qt::ToolTipRole).toString(),
              QString::fromStdString(Row->Device()->Host()));
  // A nickname sets one apart: neither needs its address any more.
  B->Device()->SetNick("Second");
  for (TDeviceRow *Row : {A, B})
    EXPECT_FALSE(CellData(W, Row, TColumn::colName, Qt::ToolTipRole).isValid());
}

TEST(SmallWindow, StopsShrinkingWithFourRowsChartsThatFitAndTheLastColumnFilling) {
  QTemporaryDir Dir;
  TfmVantor W(TestConsoleOptions(Dir.filePath("Vantor.conf")));
  W.AddDevice("127.0.0.1:" + std::to_string(FreeTcpPort()), "Nowhere", "");
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  // A wide window: the last column reaches the right edge of the list.
  W.resize(1400, 800);
  QTest::qWait(50);
  QHeaderView *Header = W.stMainView->header();
  const int Last = Header->logicalIndex(Header->count() - 1);
  EXPECT_EQ(Header->sectionViewportPosition(Last) + Header->sectionSize(Last),
            W.stMainView->viewport()->width());
  EXPECT_GE(W.stMainView->viewport()->height(), 4 * TableRowHeight());

  W.resize(200, 150);
  QTest::qWait(50);
  EXPECT_GE(W.width(), W.minimumSizeHint().width());
  EXPECT_GE(W.width(), W.stMainView->minimumWidth()); // the name and the figures side by side
  EXPECT_GE(W.height(), 400);
  // At least four rows below the header, whatever the horizontal scroll bar takes.
  EXPECT_GE(W.stMainView->viewport()->height(), 4 * TableRowHeight());
  for (int Page : {0, 1}) {
    W.pcCharts->setCurrentIndex(Page);
    QTest::qWait(50);
    for (TTimeChart *Chart : std::initializer_list<TTimeChart *>{W.ctSpeed, W.ctLoaded, W.ctPing}) {
      if (!Chart->isVisible())
        continue;
      SCOPED_TRACE(Chart->chart()->axes(Qt::Vertical).front()->titleText().toStdString());
      EXPECT_GE(Chart->height(), TTimeChart::MinimumHeight);
      // The legend stays above its own plot, inside its own view.
      const QRectF Legend = Chart->chart()->legend()->geometry();
      EXPECT_TRUE(QRectF(Chart->rect()).contains(Legend));
      EXPECT_LE(Legend.bottom(), Chart->chart()->plotArea().top());
    }
  }
}

} // namespace
