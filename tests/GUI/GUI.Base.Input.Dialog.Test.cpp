/*
 * Drives the input dialog base class through a small two-page dialog, and checks the
 * required-value rules and the OK/Cancel frame on their own. OK or Enter runs ValidateInput; an
 * exception from it becomes a message box and leaves the dialog open, while a run without one
 * accepts and hides it. Each test that expects a box creates the answerer before the click, then
 * waits for a running total of boxes.
 */
#include "GUI.Base.Input.Dialog.h"

#include "GUI.Frame.ModalCtl.Wide.h"
#include "GuiTestSupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// A dialog with a required host on the second of two tab pages.
class TTwoPageDialog : public TfmBaseDialogInput {
public:
  TTwoPageDialog() {
    Tabs = new QTabWidget(ClientArea());
    auto *First = new QWidget;
    FirstEdit = new QLineEdit(First);
    auto *Second = new QWidget;
    HostEdit = new QLineEdit(Second);
    Tabs->addTab(First, "General");
    Tabs->addTab(Second, "Network");
    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->addWidget(Tabs);
  }

  QTabWidget *Tabs;
  QLineEdit *FirstEdit;
  QLineEdit *HostEdit;
  int Validations = 0;
  bool WrongValue = false;

protected:
  // Counts the run before a check can throw, so refused attempts count too. RequireValue throws on
  // an empty host, so WrongValue matters only once a host is filled in.
  void ValidateInput() override {
    ++Validations;
    RequireValue(HostEdit, "a host name");
    if (WrongValue)
      RaiseInputError(HostEdit, "Port out of range");
  }
};

// Focus and key tests need an active window, not just a visible one. ASSERT_TRUE leaves only this
// helper, not the calling test.
void ShowActive(QWidget &Window) {
  Window.show();
  Window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Window));
}

} // namespace

TEST(InputDialog, MissingValueOnHiddenTabPageIsReportedFocusedAndKeepsDialogOpen) {
  TTwoPageDialog Dialog;
  ShowActive(Dialog);
  // Starting on the first page makes the later page change and focus move attributable to the
  // refusal.
  Dialog.FirstEdit->setFocus();
  TMessageBoxAnswerer Answerer;
  Dialog.fmModalCtlWide->btnOK->click();
  ASSERT_TRUE(Answerer.WaitFor(1));
  EXPECT_EQ(Answerer.Seen()[0].Text, "Please specify a host name");
  EXPECT_EQ(Answerer.Seen()[0].Icon, QMessageBox::Critical);
  EXPECT_TRUE(Dialog.isVisible());
  EXPECT_EQ(Dialog.result(), QDialog::Rejected);
  EXPECT_EQ(Dialog.Tabs->currentIndex(), 1);
  EXPECT_EQ(Dialog.focusWidget(), Dialog.HostEdit);

  // With a host present the first check passes, so this refusal comes from RaiseInputError and has
  // the other message prefix.
  Dialog.HostEdit->setText("example");
  Dialog.WrongValue = true;
  Dialog.fmModalCtlWide->btnOK->click();
  ASSERT_TRUE(Answerer.WaitFor(2));
  EXPECT_EQ(Answerer.Seen()[1].Text, "Incorrect input: Port out of range");
  EXPECT_TRUE(Dialog.isVisible());

  Dialog.WrongValue = false;
  Dialog.fmModalCtlWide->btnOK->click();
  EXPECT_FALSE(Dialog.isVisible());
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
}

TEST(InputDialog, EnterValidatesEscapeCancelsWithoutValidation) {
  TTwoPageDialog Dialog;
  Dialog.HostEdit->setText("example");
  ShowActive(Dialog);
  QTest::keyClick(&Dialog, Qt::Key_Escape);
  EXPECT_EQ(Dialog.Validations, 0);
  EXPECT_EQ(Dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(Dialog.isVisible());

  // The counter is still 0 after Escape, so 1 below means Enter validated exactly once.
  ShowActive(Dialog);
  Dialog.FirstEdit->setFocus();
  QTest::keyClick(Dialog.FirstEdit, Qt::Key_Return);
  EXPECT_EQ(Dialog.Validations, 1);
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
}

TEST(InputDialog, RequireValueRules) {
  QWidget Parent;
  auto *DropDownList = new QComboBox(&Parent);
  auto *Editable = new QComboBox(&Parent);
  Editable->setEditable(true);
  auto *Edit = new QLineEdit(&Parent);
  auto Passes = [](QWidget *Control) {
    try {
      RequireValue(Control, "value");
      return true;
    } catch (const EValueNeeded &E) {
      EXPECT_STREQ(E.what(), "value");
      return false;
    }
  };
  EXPECT_FALSE(Passes(DropDownList)) << "no items";
  DropDownList->addItem("one");
  // Qt selects the first item added to an empty combo box, so the selection must be cleared to get
  // items with none selected.
  DropDownList->setCurrentIndex(-1);
  EXPECT_FALSE(Passes(DropDownList)) << "no selected item";
  DropDownList->setCurrentIndex(0);
  EXPECT_TRUE(Passes(DropDownList));
  DropDownList->setEnabled(false);
  EXPECT_FALSE(Passes(DropDownList)) << "disabled";
  // This box has neither items nor text, so checking its text is left to the dialog.
  EXPECT_TRUE(Passes(Editable)) << "an editable combo box passes when enabled";
  EXPECT_FALSE(Passes(Edit));
  Edit->setText("x");
  EXPECT_TRUE(Passes(Edit));
}

TEST(InputDialog, ButtonFrameHasDesignSizes) {
  TfmModalCtlWide Frame;
  Frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Frame));
  EXPECT_EQ(Frame.btnOK->text(), "OK");
  EXPECT_EQ(Frame.btnCancel->text(), "Cancel");
  EXPECT_TRUE(Frame.btnOK->isDefault());
  EXPECT_GE(Frame.btnOK->width(), 75);
  EXPECT_GE(Frame.btnOK->height(), 25);
  // The gap between the buttons: with OK at x = 0 and 75 wide, Cancel must start at 87.
  EXPECT_EQ(Frame.btnCancel->x() - (Frame.btnOK->x() + Frame.btnOK->width()), 12);
}
