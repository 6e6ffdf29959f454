// The contract and provider report dialogs: what they show, what they keep and what they
// refuse before the report is asked for.
#include "GUI.Report.Dialog.h"

#include "GUI.Frame.ModalCtl.Wide.h"
#include "GuiTestSupport.h"

#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// The upload has no normally available speed, so one box must stay empty between two filled ones.
TProviderContract SoldContract() {
  return {"Example Fibre", ParseContractSpeeds("250/200/100"), ParseContractSpeeds("40//20")};
}

TEST(ContractDialog, ShowsAndKeepsTheContract) {
  TfmContract Dialog;
  Dialog.LoadContract(SoldContract());
  EXPECT_EQ(Dialog.leProvider->text(), "Example Fibre");
  EXPECT_EQ(Dialog.leDown[1]->text(), "200");
  EXPECT_EQ(Dialog.leUp[1]->text(), "");
  EXPECT_EQ(Dialog.leUp[2]->text(), "20");
  EXPECT_EQ(Dialog.StoreContract(), SoldContract());
  Dialog.leDown[0]->setText("300.5");
  Dialog.leUp[0]->clear();
  // The boxes are joined by position: with the upload maximum cleared, the minimum stays third and
  // the text becomes //20.
  TProviderContract Changed = Dialog.StoreContract();
  EXPECT_EQ(ContractSpeedsText(Changed.Down), "300.5/200/100");
  EXPECT_EQ(ContractSpeedsText(Changed.Up), "//20");
}

TEST(ContractDialog, RefusesSpeedsThatAreNoContractWithTheFocusOnTheirBox) {
  TfmProviderReport Dialog;
  Dialog.show();
  Dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Dialog));
  TMessageBoxAnswerer Answerer;
  struct TCase {
    QLineEdit *Edit;
    const char *Text;
    const char *Message; // nullptr: accepted
    QWidget *Focus;
  };
  // Each box holds one number, so 20/10 is refused although it would parse as contract text. 300
  // is a good number but lies above the normally available 200, and an empty minimum is allowed.
  const TCase Cases[] = {
      {Dialog.leDown[0], "fast", "the download maximum speed must be a number of Mbit/s above 0",
       Dialog.leDown[0]},
      {Dialog.leUp[1], "0",
       "the upload normally available speed must be a number of Mbit/s above 0", Dialog.leUp[1]},
      {Dialog.leDown[1], "20/10",
       "the download normally available speed must be a number of Mbit/s above 0",
       Dialog.leDown[1]},
      {Dialog.leDown[2], "300", "download: the minimum is above the normally available speed",
       Dialog.leDown[2]},
      {Dialog.leDown[2], "", nullptr, nullptr},
  };
  Dialog.LoadContract(SoldContract());
  Dialog.deFrom->setDate(QDate(2026, 11, 1));
  Dialog.deTo->setDate(QDate(2026, 11, 30));
  size_t Refused = 0;
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Text);
    // The contract is loaded afresh so that a refused text from the row before cannot cause this
    // row's message.
    Dialog.LoadContract(SoldContract());
    Dialog.show();
    // Without the reset, an Accepted left by an earlier click would pass for this one's.
    Dialog.setResult(QDialog::Rejected);
    C.Edit->setText(C.Text);
    Dialog.fmModalCtlWide->btnOK->click();
    if (!C.Message) {
      EXPECT_EQ(Dialog.result(), QDialog::Accepted);
      continue;
    }
    // The count of messages runs on over all rows and the date check, so it goes up once per
    // refusal.
    ASSERT_TRUE(Answerer.WaitFor(++Refused));
    EXPECT_EQ(Answerer.Seen().back().Text.toStdString(),
              std::string("Incorrect input: ") + C.Message);
    EXPECT_TRUE(Dialog.isVisible());
    EXPECT_EQ(Dialog.focusWidget(), C.Focus);
  }
  Dialog.show();
  Dialog.setResult(QDialog::Rejected);
  // One day before deFrom. The contract left by the last row is acceptable, so the dates alone are
  // refused.
  Dialog.deTo->setDate(QDate(2026, 10, 31));
  Dialog.fmModalCtlWide->btnOK->click();
  ASSERT_TRUE(Answerer.WaitFor(++Refused));
  EXPECT_EQ(Answerer.Seen().back().Text, "Incorrect input: the last day is before the first day");
}

// The only checks are that the window appears and the picture can be saved; its look is for a
// person to judge.
TEST(ProviderReportDialog, Screenshot) {
  TfmProviderReport Dialog;
  Dialog.setWindowTitle("homeserver Provider report");
  Dialog.LoadContract(SoldContract());
  Dialog.deFrom->setDate(QDate(2026, 11, 1));
  Dialog.deTo->setDate(QDate(2026, 11, 30));
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  const QString Path = ScreenshotPath("provider-report-dialog.png");
  EXPECT_TRUE(Dialog.grab().save(Path));
}

} // namespace
