/*
 * Tests the alert list dialog without an agent, on an idle device that lends its host, password
 * and intervals. Alerts go in as JSON, the dialog shows one line for each, and ExecuteAlertList()
 * puts the edited list back into the same string when it returns true. As that call blocks while
 * the dialog is open, clicks and checks run in a handler registered with OnModal() beforehand, and
 * a nested handler drives the editor. What was stored is checked after the call returns.
 */
#include "GUI.Alerts.List.h"

#include "Common.Alerts.h"
#include "GUI.Alerts.Add.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "GuiDialogSupport.h"
#include "GuiTestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

// Leaves the type unset, because an item built without settings is an upload alert.
TAlertItem UploadAlert(int Speed, int Count) {
  TAlertItem Item;
  Item.Upload().SetSpeed(Speed);
  Item.Upload().SetCount(Count);
  return Item;
}

TAlertItem DowntimeAlert(int Seconds) {
  TAlertItem Item;
  Item.SetAlertType(atDowntime);
  Item.Downtime().SetDowntime(Seconds);
  return Item;
}

std::string ListText(std::initializer_list<const TAlertItem *> Items) {
  return ManagedListToJson(std::vector<const TAlertItem *>(Items));
}

// Reads the descriptions through the model of the view, in the order the user sees them.
std::vector<std::string> Lines(const TfmManagedList &Dialog) {
  std::vector<std::string> Texts;
  QAbstractItemModel *Model = Dialog.lvManagedList->model();
  for (int Row = 0; Row < Model->rowCount(); ++Row)
    Texts.push_back(Model->index(Row, 0).data().toString().toStdString());
  return Texts;
}

// The old selection is cleared first, so exactly the given rows end up selected. The Rows flag
// extends each index to its whole line, as a click by the user would.
void SelectRows(TfmManagedList &Dialog, std::initializer_list<int> Rows) {
  QItemSelectionModel *Selection = Dialog.lvManagedList->selectionModel();
  Selection->clearSelection();
  for (int Row : Rows)
    Selection->select(Dialog.lvManagedList->model()->index(Row, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// A device that is never asked anything in these tests: the list dialog copies
// its host, password and intervals.
std::unique_ptr<TNodeDevice> IdleDevice() {
  // The state is set to dsReady by hand; no connection is made.
  auto Device = std::make_unique<TNodeDevice>("127.0.0.1:1", "pw");
  Device->Settings().SetSpeedInterval(5);
  Device->Settings().SetPingInterval(10);
  Device->SetState(dsReady);
  return Device;
}

} // namespace

TEST(AlertListDialog, PrivateDeviceIsACopyReadyWithoutSession) {
  auto Device = IdleDevice();
  // Both flags are set before the dialog is built, as the private device takes its copy then.
  Device->Settings().SetSpeedEnabled(true);
  Device->Settings().SetUptimeEnabled(true);
  TfmAlertList List(Device.get());
  TNodeDevice *Private = List.PrivateDevice();
  // The dialog must not hand out the device of the caller. Nothing in this test connects, so the
  // dsReady found below was given to the copy while the dialog was built.
  ASSERT_NE(Private, Device.get());
  EXPECT_EQ(Private->Host(), "127.0.0.1:1");
  EXPECT_EQ(Private->Password(), "pw");
  EXPECT_EQ(Private->State(), dsReady);
  EXPECT_EQ(Private->Settings().SpeedInterval(), 5);
  EXPECT_EQ(Private->Settings().PingInterval(), 10);
  EXPECT_TRUE(Private->Settings().SpeedEnabled());
  EXPECT_TRUE(Private->Settings().UptimeEnabled());
}

TEST(AlertListDialog, AddEditDeleteAndOkGiveTheEditedList) {
  auto Device = IdleDevice();
  const TAlertItem Up = UploadAlert(10, 3), Down = DowntimeAlert(60), Up2 = UploadAlert(50, 1);
  std::string Json = ListText({&Up, &Down, &Up2});

  // The handler does a whole editing session in one dialog: add, edit by double-click, delete two
  // lines, then OK. Each step works on the rows the one before left behind.
  OnModal<TfmAlertList>([&](TfmAlertList *D) {
    EXPECT_EQ(D->windowTitle(), "Alerts");
    EXPECT_EQ(D->FModel->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Description");
    EXPECT_EQ(Lines(*D), (std::vector<std::string>{"Upload speed drops below 10 Mbit in 3 tests",
                                                   "Downtime is more than 60 seconds",
                                                   "Upload speed drops below 50 Mbit in 1 test"}));
    EXPECT_TRUE(D->acAdd->isEnabled());
    // Nothing is selected when the dialog opens, so just Add is available.
    EXPECT_FALSE(D->acEdit->isEnabled());
    EXPECT_FALSE(D->acDelete->isEnabled());
    EXPECT_FALSE(D->btEdit->isEnabled());

    OnModal<TfmAddAlert>([](TfmAddAlert *E) {
      // The 5m comes from the speed interval copied into the private device, which the editor is
      // given.
      EXPECT_EQ(E->lbInfo->text(), "Upload speed drops below 1 Mbit in 1 test (5m)");
      E->cmbParam->setCurrentIndex(2);
      E->udValue->setValue(300);
      E->udCount->setValue(4);
      E->cbSendMail->setChecked(true);
      E->edTarget->setText("noc@example.org");
      E->fmModalCtlWide->btnOK->click();
    });
    D->btAdd->click();
    EXPECT_EQ(Lines(*D).size(), 4u);
    // The line in the list ends after the number of tests; the time span in brackets belongs to
    // the editor.
    EXPECT_EQ(Lines(*D).back(), "Ping time is above 300 ms in 4 tests");

    SelectRows(*D, {0});
    EXPECT_TRUE(D->acEdit->isEnabled());
    EXPECT_TRUE(D->btEdit->isEnabled());
    EXPECT_TRUE(D->acDelete->isEnabled());
    OnModal<TfmAddAlert>([](TfmAddAlert *E) {
      EXPECT_EQ(E->lbInfo->text(), "Upload speed drops below 10 Mbit in 3 tests (15m)");
      E->udValue->setValue(20);
      E->fmModalCtlWide->btnOK->click();
    });
    // A double-click on a line edits it.
    emit D->lvManagedList->doubleClicked(D->lvManagedList->model()->index(0, 0));
    EXPECT_EQ(Lines(*D)[0], "Upload speed drops below 20 Mbit in 3 tests");

    // Two lines deleted in one step.
    SelectRows(*D, {1, 2});
    // Edit needs a single line, while Delete takes several.
    EXPECT_FALSE(D->acEdit->isEnabled());
    EXPECT_TRUE(D->acDelete->isEnabled());
    // The rows are upload 10 (now 20), downtime, upload 50 and ping. Removing row 1 moves the rest
    // up, so removing row 2 as counted afterwards would take the ping alert and leave upload 50.
    // The check below catches that.
    D->btDelete->click();
    EXPECT_EQ(Lines(*D), (std::vector<std::string>{"Upload speed drops below 20 Mbit in 3 tests",
                                                   "Ping time is above 300 ms in 4 tests"}));
    EXPECT_FALSE(D->acDelete->isEnabled());
    D->fmModalCtlWide->btnOK->click();
  });
  ASSERT_TRUE(ExecuteAlertList(nullptr, Device.get(), Json));

  // Json was changed in place by the call, so the stored list is read back from it.
  TManagedList Stored = TManagedList::Of<TAlertItem>();
  Stored.SetAsJson(Json);
  ASSERT_EQ(Stored.Count(), 2);
  auto *Edited = dynamic_cast<TAlertItem *>(Stored[0]);
  auto *Added = dynamic_cast<TAlertItem *>(Stored[1]);
  EXPECT_EQ(Edited->Guid(), Up.Guid()) << "an edited alert keeps its identity";
  EXPECT_EQ(Edited->Upload().Speed(), 20);
  // The count was not touched in the editor and must come through the edit as it was.
  EXPECT_EQ(Edited->Upload().Count(), 3);
  EXPECT_EQ(Added->AlertType(), atPingTime);
  EXPECT_EQ(Added->PingTime().PingTime(), 300);
  EXPECT_EQ(Added->PingTime().Count(), 4);
  EXPECT_TRUE(Added->SendMail().Enabled());
  EXPECT_EQ(Added->SendMail().Target(), "noc@example.org");
  // An added alert needs an identity of its own, also different from the deleted one.
  EXPECT_NE(Added->Guid(), Up.Guid());
  EXPECT_NE(Added->Guid(), Down.Guid());
}

TEST(AlertListDialog, CancelledEditsChangeNothing) {
  auto Device = IdleDevice();
  const TAlertItem Up = UploadAlert(10, 3), Down = DowntimeAlert(60);
  const std::string Original = ListText({&Up, &Down});
  std::string Json = Original;
  OnModal<TfmAlertList>([&](TfmAlertList *D) {
    // Cancelled editor: the item stays as it was.
    SelectRows(*D, {0});
    OnModal<TfmAddAlert>([](TfmAddAlert *E) {
      // Both the value and the condition are changed before Cancel. An editor that wrote into the
      // item while the user types would show up in the line checked below.
      E->udValue->setValue(500);
      E->cmbParam->setCurrentIndex(3);
      E->fmModalCtlWide->btnCancel->click();
    });
    D->acEdit->trigger();
    EXPECT_EQ(Lines(*D)[0], "Upload speed drops below 10 Mbit in 3 tests");
    // Cancelled add: nothing appended.
    OnModal<TfmAddAlert>([](TfmAddAlert *E) { E->fmModalCtlWide->btnCancel->click(); });
    D->acAdd->trigger();
    EXPECT_EQ(Lines(*D).size(), 2u);
    // Everything deleted, then the whole dialog cancelled.
    SelectRows(*D, {0, 1});
    D->acDelete->trigger();
    EXPECT_TRUE(Lines(*D).empty());
    D->fmModalCtlWide->btnCancel->click();
  });
  // The lines were gone inside the dialog, yet the string of the caller must be untouched, since
  // the edited list is handed over on OK alone.
  EXPECT_FALSE(ExecuteAlertList(nullptr, Device.get(), Json));
  EXPECT_EQ(Json, Original);

  // An empty list opens empty and comes back as "[]".
  Json = "[]";
  OnModal<TfmAlertList>([&](TfmAlertList *D) {
    EXPECT_TRUE(Lines(*D).empty());
    D->fmModalCtlWide->btnOK->click();
  });
  // OK returns true even when there is nothing in the list; an empty result is a valid list and
  // not a cancelled one.
  EXPECT_TRUE(ExecuteAlertList(nullptr, Device.get(), Json));
  EXPECT_EQ(Json, "[]");
}

TEST(AlertListDialog, TextsAndScreenshot) {
  auto Device = IdleDevice();
  const TAlertItem A = UploadAlert(10, 3), B = DowntimeAlert(300);
  TAlertItem C;
  C.SetAlertType(atPingTime);
  C.PingTime().SetPingTime(150);
  C.PingTime().SetCount(5);
  TAlertItem D;
  D.SetAlertType(atDownload);
  D.Download().SetSpeed(100);
  D.Download().SetCount(2);
  // Built and shown directly, not through ExecuteAlertList(), so the test keeps control and can
  // take the picture without a handler.
  TfmAlertList List(Device.get());
  List.List().SetAsJson(ListText({&A, &B, &C, &D}));
  List.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&List));
  // With one line selected, Edit and Delete are enabled in the picture.
  SelectRows(List, {1});
  EXPECT_EQ(List.btAdd->text(), "Add...");
  EXPECT_EQ(List.btEdit->text(), "Edit...");
  EXPECT_EQ(List.btDelete->text(), "Delete");
  EXPECT_EQ(List.acAdd->text(), "Add...");
  EXPECT_EQ(List.pmManaged->actions().size(), 3);
  EXPECT_EQ(Lines(List).size(), 4u);
  const QString Path = ScreenshotPath("alert-list.png");
  EXPECT_TRUE(List.grab().save(Path));
}
