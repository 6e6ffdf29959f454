/*
 * Drives the alert editor through its controls and reads back its labels, its enabled states and
 * the item it stores. Each test builds an idle device whose intervals feed the time span in the
 * info sentence, and the condition follows the combo box index: 0 upload, 1 download, 2 ping, 3
 * downtime. Loading copies an item into the controls, and storing writes them into an item the
 * caller passes, so a test can compare before and after. Two of the tests also save pictures of
 * the dialog.
 */
#include "GUI.Alerts.Add.h"

#include "Common.Webhook.h"
#include "GUI.TreeData.h"
#include "GuiTestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace {

// A device that is never asked anything: it only lends its intervals.
std::unique_ptr<TNodeDevice> IdleDevice(int SpeedInterval, int PingInterval) {
  // Nothing listens for these tests on this address and they never connect the device. Dialogs get
  // a bare pointer to it, so a test declares the device before its dialogs, which makes it the
  // last to be destroyed.
  auto Device = std::make_unique<TNodeDevice>("127.0.0.1:1", "");
  Device->Settings().SetSpeedInterval(SpeedInterval);
  Device->Settings().SetPingInterval(PingInterval);
  return Device;
}

} // namespace

// The span in brackets is the count times the interval of the device: 3 speed tests at 5 minutes
// give 15m, 6 pings at 10 seconds give 60s. A count of 1 turns "tests" into "test". Downtime has
// neither count nor span, so the counts 7 and 1 in its two rows leave no trace in the sentence.
TEST(AlertEditor, InfoSentenceFollowsConditionValueAndCount) {
  auto Device = IdleDevice(5, 10);
  TfmAddAlert Dialog(Device.get());
  struct TCase {
    int Param, Value, Count;
    const char *Info;
  } Cases[] = {
      {0, 10, 3, "Upload speed drops below 10 Mbit in 3 tests (15m)"},
      {0, 10, 1, "Upload speed drops below 10 Mbit in 1 test (5m)"},
      {0, 10000, 2, "Upload speed drops below 10000 Mbit in 2 tests (10m)"},
      {1, 250, 2, "Download speed drops below 250 Mbit in 2 tests (10m)"},
      {1, 1, 100, "Download speed drops below 1 Mbit in 100 tests (500m)"},
      {2, 150, 1, "Ping time is above 150 ms in 1 test (10s)"},
      {2, 5, 6, "Ping time is above 5 ms in 6 tests (60s)"},
      {3, 120, 7, "Downtime is more than 120 seconds"},
      {3, 3600, 1, "Downtime is more than 3600 seconds"},
  };
  for (const TCase &C : Cases) {
    // Changed through the controls, as a user does; each change updates the label.
    Dialog.cmbParam->setCurrentIndex(C.Param);
    // The condition has to be set before the value because it decides the range of the box, and
    // QSpinBox cuts a value outside its range: 3600 set while ping is still chosen would become
    // 1000.
    Dialog.udValue->setValue(C.Value);
    Dialog.udCount->setValue(C.Count);
    EXPECT_EQ(Dialog.lbInfo->text().toStdString(), C.Info) << C.Param << " " << C.Value;
  }
  EXPECT_TRUE(Dialog.lbInfo->font().bold());
  // The minutes come from the device's own speed interval.
  Device->Settings().SetSpeedInterval(30);
  // The interval changed after the dialog was built, so the dialog must read it from the device
  // again: 3 tests at 30 minutes give 90m. The label is read after the controls have moved, so the
  // test does not ask that a new interval alone refreshes it.
  Dialog.cmbParam->setCurrentIndex(0);
  Dialog.udValue->setValue(10);
  Dialog.udCount->setValue(3);
  EXPECT_EQ(Dialog.lbInfo->text(), "Upload speed drops below 10 Mbit in 3 tests (90m)");
}

TEST(AlertEditor, ConditionSetsLabelRangeStepAndCount) {
  auto Device = IdleDevice(5, 10);
  TfmAddAlert Dialog(Device.get());
  // The dialog must be on screen first: isVisible() is false for a child of a hidden window, and
  // the checks of the count box below would then fail for the first three conditions.
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  ASSERT_EQ(Dialog.cmbParam->count(), 4);
  EXPECT_EQ(Dialog.cmbParam->currentIndex(), 0);
  EXPECT_FALSE(Dialog.cmbParam->isEditable());
  EXPECT_EQ(Dialog.lbCount->text(), "Number of tests");
  // Min and Max are the range of the value box, and Count tells whether the number of tests
  // applies to the condition and its box shows.
  struct TCase {
    const char *Name, *Label;
    int Min, Max;
    bool Count;
  } Cases[] = {
      {"Upload speed", "Mbit", 1, 10000, true},
      {"Download speed", "Mbit", 1, 10000, true},
      {"Ping time", "Milliseconds", 5, 1000, true},
      {"Downtime", "Seconds", 10, 3600, false},
  };
  for (int I = 0; I < 4; ++I) {
    const TCase &C = Cases[I];
    SCOPED_TRACE(C.Name);
    Dialog.cmbParam->setCurrentIndex(I);
    EXPECT_EQ(Dialog.cmbParam->currentText(), C.Name);
    EXPECT_EQ(Dialog.lbValue->text(), C.Label);
    EXPECT_EQ(Dialog.udValue->minimum(), C.Min);
    EXPECT_EQ(Dialog.udValue->maximum(), C.Max);
    EXPECT_EQ(Dialog.udValue->singleStep(), 10);
    EXPECT_EQ(Dialog.udCount->isVisible(), C.Count);
    EXPECT_EQ(Dialog.lbCount->isVisible(), C.Count);
    // The range of the count is checked just where the box shows; what it holds under Downtime is
    // left open.
    if (C.Count) {
      EXPECT_EQ(Dialog.udCount->minimum(), 1);
      EXPECT_EQ(Dialog.udCount->maximum(), 100);
    }
  }
  // Back from Downtime the count shows again.
  Dialog.cmbParam->setCurrentIndex(2);
  EXPECT_TRUE(Dialog.udCount->isVisible());
}

// One item carries values for upload, download, ping and downtime at once, while its alert type
// picks the one in force. Loading shows the part in force, and storing may write that part and the
// actions but must leave the other parts and the identity alone.
TEST(AlertEditor, LoadAndStoreKeepTheOtherTypesParts) {
  auto Device = IdleDevice(5, 10);
  TAlertItem Item;
  Item.SetAlertType(atPingTime);
  Item.Upload().SetSpeed(20);
  Item.Upload().SetCount(2);
  Item.Download().SetSpeed(300);
  Item.Download().SetCount(4);
  Item.PingTime().SetPingTime(250);
  Item.PingTime().SetCount(6);
  Item.Downtime().SetDowntime(90);
  Item.SendMail().SetEnabled(true);
  Item.SendMail().SetTarget("ops@example.org");
  Item.Execute().SetEnabled(false);
  Item.Execute().SetFileName("/usr/bin/logger down");
  // Taken before the dialog touches the item, to show at the end that storing keeps the identity.
  const TGuid Guid = Item.Guid();

  TfmAddAlert Dialog(Device.get());
  Dialog.LoadAlert(Item);
  EXPECT_EQ(Dialog.cmbParam->currentIndex(), 2);
  EXPECT_EQ(Dialog.udValue->value(), 250);
  EXPECT_EQ(Dialog.udCount->value(), 6);
  EXPECT_EQ(Dialog.lbInfo->text(), "Ping time is above 250 ms in 6 tests (60s)");
  EXPECT_TRUE(Dialog.cbSendMail->isChecked());
  EXPECT_EQ(Dialog.edTarget->text(), "ops@example.org");
  EXPECT_FALSE(Dialog.cbExecute->isChecked());
  // A cleared check box disables its edit but does not empty it, so the file name of a disabled
  // action is still there after loading and storing.
  EXPECT_EQ(Dialog.edFileName->text(), "/usr/bin/logger down");
  EXPECT_TRUE(Dialog.edTarget->isEnabled());
  EXPECT_FALSE(Dialog.edFileName->isEnabled());

  // A large value loads whole although the dialog's previous condition had a
  // smaller range.
  TAlertItem Large;
  Large.SetAlertType(atDowntime);
  // 3000 lies above the ping maximum of 1000. If loading set the value before the condition, the
  // box would cut it to 1000 and the alert would change just by being opened.
  Large.Downtime().SetDowntime(3000);
  TfmAddAlert Other(Device.get());
  Other.cmbParam->setCurrentIndex(2);
  Other.LoadAlert(Large);
  EXPECT_EQ(Other.udValue->value(), 3000);
  // This dialog is not shown, so isVisible() would be false for the box whatever the condition.
  // isVisibleTo() asks whether it would show together with its dialog.
  EXPECT_FALSE(Other.udCount->isVisibleTo(&Other));

  // Switch to downtime and store: only the downtime part and the actions change.
  Dialog.cmbParam->setCurrentIndex(3);
  // The item still holds a downtime of 90 and a ping time of 250. After storing, the 90 must have
  // become 600, while the 250 and its count of 6, which the same two boxes showed a moment ago,
  // must not have moved.
  Dialog.udValue->setValue(600);
  Dialog.cbExecute->setChecked(true);
  Dialog.StoreAlert(Item);
  EXPECT_EQ(Item.AlertType(), atDowntime);
  EXPECT_EQ(Item.Downtime().Downtime(), 600);
  EXPECT_EQ(Item.PingTime().PingTime(), 250);
  EXPECT_EQ(Item.PingTime().Count(), 6);
  EXPECT_EQ(Item.Upload().Speed(), 20);
  EXPECT_EQ(Item.Upload().Count(), 2);
  EXPECT_EQ(Item.Download().Speed(), 300);
  EXPECT_EQ(Item.Download().Count(), 4);
  EXPECT_TRUE(Item.Execute().Enabled());
  EXPECT_EQ(Item.Execute().FileName(), "/usr/bin/logger down");
  EXPECT_EQ(Item.Guid(), Guid);

  // A new alert shows the lowest values of its range.
  TfmAddAlert Fresh(Device.get());
  // An item built without any settings opens as an upload alert with 1 Mbit and 1 test, which at 5
  // minutes gives 5m. Both of its actions are off, so both edits are disabled.
  Fresh.LoadAlert(TAlertItem());
  EXPECT_EQ(Fresh.lbInfo->text(), "Upload speed drops below 1 Mbit in 1 test (5m)");
  EXPECT_FALSE(Fresh.edTarget->isEnabled());
  EXPECT_FALSE(Fresh.edFileName->isEnabled());
}

TEST(AlertEditor, ActionEditsAndTestFollowTheCheckBoxes) {
  auto Device = IdleDevice(5, 10);
  TfmAddAlert Dialog(Device.get());
  struct TCase {
    bool Mail;
    const char *Target;
    bool Execute;
    const char *FileName;
    bool TestEnabled;
  } Cases[] = {
      {false, "", false, "", false},
      {true, "ops", false, "", false},
      {true, "ops@example.org", false, "", true},
      {false, "ops@example.org", false, "", false},
      // A typed file name does not count while its check box is cleared.
      {true, "ops", false, "/bin/true", false},
      {false, "", true, "", false},
      {false, "", true, "/bin/true", true},
      {true, "no at sign", true, "/bin/true", true},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(std::string(C.Target) + " | " + C.FileName);
    // The same dialog serves all rows, so each row sets all four controls; otherwise the state of
    // the row before would leak into it.
    Dialog.cbSendMail->setChecked(C.Mail);
    Dialog.edTarget->setText(C.Target);
    Dialog.cbExecute->setChecked(C.Execute);
    // setText() works on a disabled edit too, which is how a row can give a file name while its
    // check box is cleared.
    Dialog.edFileName->setText(C.FileName);
    EXPECT_EQ(Dialog.edTarget->isEnabled(), C.Mail);
    EXPECT_EQ(Dialog.edFileName->isEnabled(), C.Execute);
    EXPECT_EQ(Dialog.acTest->isEnabled(), C.TestEnabled);
    EXPECT_EQ(Dialog.btTest->isEnabled(), C.TestEnabled);
  }
}

// A new dialog is built for each condition and loaded with an item that has values for all four,
// so the pictures differ by the alert type and, for downtime, by the program action.
TEST(AlertEditor, TextsAndScreenshotPerCondition) {
  auto Device = IdleDevice(5, 10);
  struct TCase {
    TAlertType Type;
    const char *File;
  } Cases[] = {{atUpload, "alert-editor-upload.png"},
               {atDownload, "alert-editor-download.png"},
               {atPingTime, "alert-editor-ping.png"},
               {atDowntime, "alert-editor-downtime.png"}};
  QSize FirstSize;
  for (const TCase &C : Cases) {
    TAlertItem Item;
    Item.SetAlertType(C.Type);
    Item.Upload().SetSpeed(10);
    Item.Upload().SetCount(3);
    Item.Download().SetSpeed(50);
    Item.Download().SetCount(2);
    Item.PingTime().SetPingTime(200);
    Item.PingTime().SetCount(5);
    Item.Downtime().SetDowntime(120);
    Item.SendMail().SetEnabled(true);
    Item.SendMail().SetTarget("ops@example.org");
    // The program action is on for downtime alone. The other pictures have an empty file name and
    // so show the placeholder text of that edit.
    Item.Execute().SetEnabled(C.Type == atDowntime);
    Item.Execute().SetFileName(C.Type == atDowntime ? "/usr/local/bin/link-down.sh" : "");
    TfmAddAlert Dialog(Device.get());
    Dialog.LoadAlert(Item);
    Dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
    EXPECT_EQ(Dialog.windowTitle(), "Add/Edit Alert");
    EXPECT_EQ(Dialog.gbCondition->title(), "Condition");
    EXPECT_EQ(Dialog.gbActions->title(), "Actions");
    EXPECT_EQ(Dialog.cbSendMail->text(), "Send e-mail:");
    EXPECT_EQ(Dialog.cbExecute->text(), "Execute program or script:");
    EXPECT_EQ(Dialog.btTest->text(), "Test");
    EXPECT_FALSE(Dialog.edTarget->placeholderText().isEmpty());
    EXPECT_FALSE(Dialog.edFileName->placeholderText().isEmpty());
    // The whole sentence shows, and the dialog keeps one size for every condition.
    EXPECT_GE(Dialog.lbInfo->width(), Dialog.lbInfo->sizeHint().width());
    // A default QSize counts as empty, so the first pass records its size and the three later
    // dialogs are compared with it.
    if (FirstSize.isEmpty())
      FirstSize = Dialog.size();
    EXPECT_EQ(Dialog.size(), FirstSize);
    const QString Path = ScreenshotPath(C.File);
    // save() returns false when the picture cannot be written, so a bad path fails the test too.
    EXPECT_TRUE(Dialog.grab().save(Path));
  }
}

// An editor that was told of no features offers four conditions and hides the webhook and recovery
// controls. SetFeatures() brings in the fifth condition and those controls, and the test then
// takes an item that uses them through loading and storing.
TEST(AlertEditor, LaterChoicesOnlyForAnAgentThatHasThem) {
  auto Device = IdleDevice(30, 10);
  TfmAddAlert Plain(Device.get());
  Plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Plain));
  EXPECT_EQ(Plain.cmbParam->count(), 4);
  EXPECT_FALSE(Plain.cbWebhook->isVisible());
  EXPECT_FALSE(Plain.edUrl->isVisible());
  EXPECT_FALSE(Plain.cbRecovery->isVisible());

  TAlertItem Item;
  Item.SetAlertType(atLoadedLatency);
  Item.LoadedLatency().SetPingTime(150);
  Item.LoadedLatency().SetCount(3);
  Item.SetRecovery(true);
  Item.Webhook().SetEnabled(true);
  Item.Webhook().SetUrl("https://ntfy.sh");
  Item.Webhook().SetTemplate(WebhookPresets()[1].Template);
  TfmAddAlert Dialog(Device.get());
  // The features come before the item, so that the fifth condition is already in the combo box
  // when the loaded item asks for it.
  Dialog.SetFeatures(TAlertFeatures::All());
  Dialog.LoadAlert(Item);
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  ASSERT_EQ(Dialog.cmbParam->count(), 5);
  EXPECT_EQ(Dialog.cmbParam->currentText(), "Latency under load");
  EXPECT_EQ(Dialog.lbValue->text(), "Milliseconds");
  EXPECT_EQ(Dialog.lbInfo->text(), "Latency under load is above 150 ms in 3 tests (90m)");
  // The item was given a template text and no preset name, yet the box shows "ntfy": the dialog
  // recognises a preset by its template.
  EXPECT_EQ(Dialog.cmbTemplate->currentText(), "ntfy");
  EXPECT_TRUE(Dialog.cbRecovery->isChecked());
  EXPECT_TRUE(Dialog.edUrl->isEnabled());
  const QString Path = ScreenshotPath("alert-editor-webhook.png");
  EXPECT_TRUE(Dialog.grab().save(Path));

  // Only an http or https address can be tested.
  Dialog.cbSendMail->setChecked(false);
  Dialog.cbExecute->setChecked(false);
  // With mail and program switched off, the webhook enabled by the loaded item alone decides
  // whether Test is available. The first address lacks the scheme and the second has it.
  for (auto [Url, Enabled] : {std::pair{"ntfy.sh", false}, std::pair{"https://ntfy.sh", true}}) {
    Dialog.edUrl->setText(Url);
    EXPECT_EQ(Dialog.acTest->isEnabled(), Enabled) << Url;
  }

  // What was loaded comes back; a template of its own is kept as "Custom".
  Item.Webhook().SetTemplate(R"({"own":"{{title}}"})");
  Dialog.LoadAlert(Item);
  EXPECT_EQ(Dialog.cmbTemplate->currentText(), "Custom");
  TAlertItem Stored;
  // A new item has an identity of its own and StoreAlert() does not touch it. Without this line
  // the two JSON texts would differ even if all the settings matched.
  Stored.SetGuid(Item.Guid());
  Dialog.StoreAlert(Stored);
  // Comparing the whole JSON text catches any stored setting that gets lost on the way in or out,
  // such as the recovery flag or the address, without a check for each.
  EXPECT_EQ(ManagedItemToJson(Stored), ManagedItemToJson(Item));
}
