// The main window's keyboard: mnemonics and shortcuts in the menus, against a real vtragent.
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "NovemberRows.h"
#include "TestSupport.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

// The letter after '&' in a caption, lower case; 0 without one.
QChar Mnemonic(const QString &Text) {
  // A caption that ends in '&' has no letter after it; the second condition keeps the index inside
  // the text.
  const qsizetype At = Text.indexOf('&');
  return At >= 0 && At + 1 < Text.size() ? Text[At + 1].toLower() : QChar();
}

TEST(MainWindowKeyboard, MenusHaveDistinctMnemonicsAndListTheirShortcuts) {
  QTemporaryDir Dir;
  TfmVantor W(TestConsoleOptions(Dir.filePath("Vantor.conf")));
  // The device menu is added by hand; the loop adds those of the menu bar.
  std::vector<QMenu *> Menus = {W.pmDevice};
  for (QAction *Top : W.menuBar()->actions()) {
    EXPECT_FALSE(Mnemonic(Top->text()).isNull()) << Top->text().toStdString();
    Menus.push_back(Top->menu());
  }
  for (QMenu *Menu : Menus) {
    std::set<QChar> Seen;
    for (QAction *Action : Menu->actions()) {
      if (Action->isSeparator())
        continue;
      const QChar Letter = Mnemonic(Action->text());
      EXPECT_FALSE(Letter.isNull()) << Action->text().toStdString();
      // insert reports false for a letter already present. Seen starts empty for each menu, so
      // different menus may share a letter.
      EXPECT_TRUE(Seen.insert(Letter).second)
          << Menu->title().toStdString() << ": " << Action->text().toStdString();
    }
  }
  struct TCase {
    QAction *Action;
    const char *Keys;
  } Cases[] = {{W.acExit, "Ctrl+Q"},
               {W.acRefresh, "F5"},
               {W.acExport, "Ctrl+E"},
               {W.acUserManual, "F1"},
               {W.acDeviceRemove, "Del"}};
  for (const TCase &C : Cases)
    EXPECT_EQ(C.Action->shortcut().toString(), C.Keys) << C.Action->text().toStdString();
  // The captions the menus show stay as they were.
  EXPECT_EQ(W.acConnect->iconText(), "Connect to");
  // The text carries the mnemonic's '&', which has to go before comparing.
  EXPECT_EQ(QString(W.acExit->text()).remove('&'), "Exit");
  EXPECT_EQ(W.acExportPingData->text(), "Ping Data"); // the export's title
}

// Gives each test its own agent and an active window with that agent's device connected and
// selected. Members are destroyed in reverse order, so the window goes first, while Asked, which
// its Confirm callback fills, and the agent still exist.
class MainWindowKeys : public ::testing::Test {
protected:
  void SetUp() override {
    Agent.reset(StartNovemberAgent());
    TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
    // A fixed day makes "this month" November 2026, where the agent's rows lie, whatever the clock
    // says.
    Options.Today = [] { return QDate(2026, 11, 30); };
    // Stands in for the confirmation box: it agrees at once and keeps the question for the test to
    // check.
    Options.Confirm = [this](const QString &Text) {
      Asked.push_back(Text);
      return true;
    };
    W = std::make_unique<TfmVantor>(Options);
    W->cmbPeriod->setCurrentIndex(pcThisMonth);
    Row = W->AddDevice("127.0.0.1:" + std::to_string(Agent->Port()), "", "");
    W->ConnectDevice(Row);
    // Being ready is not enough, as the summary comes in a later answer; MaxIn above 0 shows that
    // it has arrived.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Row->Device()->State() == dsReady && Row->Device()->PeriodInfo().MaxIn > 0; },
        8000));
    W->show();
    W->activateWindow();
    // Shortcuts reach only the active window, so the key tests depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
    W->SelectRows({Row});
  }
  std::unique_ptr<TAgentProcess> Agent;
  QTemporaryDir Dir;
  std::vector<QString> Asked;
  std::unique_ptr<TfmVantor> W;
  TDeviceRow *Row = nullptr;
};

TEST_F(MainWindowKeys, DeleteInTheFindBoxEditsTextAndInTheTableRemovesAfterAsking) {
  W->edFind->setFocus();
  QTest::keyClicks(W->edFind, "ab");
  // With the cursor before "ab", Delete takes the "a". The row count and the empty Asked then show
  // that the key did not also trigger the remove action.
  QTest::keyClick(W->edFind, Qt::Key_Home);
  QTest::keyClick(W->edFind, Qt::Key_Delete);
  EXPECT_EQ(W->edFind->text(), "b");
  EXPECT_EQ(W->RowCount(), 1);
  EXPECT_TRUE(Asked.empty());
  W->edFind->clear();
  W->SelectRows({Row}); // the filter had hidden it
  W->stMainView->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), W->stMainView);
  ASSERT_TRUE(W->acDeviceRemove->isEnabled());
  QTest::keyClick(W->stMainView, Qt::Key_Delete);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_TRUE(Asked[0].startsWith("This will remove the selected device"));
  EXPECT_EQ(W->RowCount(), 0);
}

TEST_F(MainWindowKeys, F5AsksAgainCtrlQClosesCtrlEOpensTheExportMenu) {
  Row->Device()->PeriodInfo().MaxIn = 0; // forgotten: only a new answer brings it back
  W->stMainView->setFocus();
  QTest::keyClick(W->stMainView, Qt::Key_F5);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Row->Device()->PeriodInfo().MaxIn > 0; }, 8000));
  QTest::keyClick(W->stMainView, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(W->isVisible());

  W->show();
  W->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
  bool Shown = false;
  // Queued before the key press, so that it still runs if the open menu blocks in an event loop of
  // its own. Closing the menu there lets the test go on.
  QTimer::singleShot(0, [&] {
    Shown = W->pmExport->isVisible();
    W->pmExport->close();
  });
  W->stMainView->setFocus();
  QTest::keyClick(W->stMainView, Qt::Key_E, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Shown; }, 3000));
}

TEST_F(MainWindowKeys, RenameOpensWithTheCurrentName) {
  struct TCase {
    // Shown is what the box must offer. A null pointer stands for the device's Name(), expected
    // while the nick is empty.
    const char *Nick, *Shown, *Typed;
  } Cases[] = {{"", nullptr, "Office"}, {"Office", "Office", "Branch"}};
  for (const TCase &C : Cases) {
    Row->Device()->SetNick(C.Nick);
    const QString Expected =
        C.Shown ? QString(C.Shown) : QString::fromStdString(Row->Device()->Name());
    QString Shown;
    // The rename box is modal and trigger() returns only after it closes, so the answer must be
    // queued first. The assertion inside leaves just the lambda; Shown then stays empty and the
    // check below fails too.
    QTimer::singleShot(0, [&] {
      auto *Box = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
      ASSERT_NE(Box, nullptr);
      Shown = Box->textValue();
      Box->setTextValue(C.Typed);
      Box->accept();
    });
    W->acDeviceRename->trigger();
    EXPECT_EQ(Shown, Expected) << C.Nick;
    EXPECT_EQ(Row->Device()->Nick(), C.Typed);
  }
}

} // namespace
