/*
 * Checks the settings dialog by itself, without an agent. LoadSettings fills the controls from a
 * settings object and StoreSettings writes them back to one, while a click on OK first checks
 * number ranges and matching passwords. A refused click shows a message box, keeps the dialog open
 * and moves the focus to the control at fault. The table-driven OK tests reuse one dialog for all
 * their cases, so each case shows it again and resets its result.
 */
#include "GUI.DeviceSettings.h"

#include "GUI.Frame.ModalCtl.Wide.h"
#include "GuiTestSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>

#include <gtest/gtest.h>

namespace {

// Sets no schedule, so the result stands for an agent without a data budget. Beware of the order:
// each switch comes before its own interval, speed before uptime.
TDeviceSettings MakeSettings(const std::string &Password, bool Speed, int SpeedInterval,
                             bool Uptime, int PingInterval) {
  TDeviceSettings S;
  S.SetPassword(Password);
  S.SetSpeedEnabled(Speed);
  S.SetSpeedInterval(SpeedInterval);
  S.SetUptimeEnabled(Uptime);
  S.SetPingInterval(PingInterval);
  return S;
}

// Works on its own copy of S and returns it, which lets it wrap MakeSettings. The quiet times are
// minutes since midnight, so 420 means 07:00.
TDeviceSettings WithSchedule(TDeviceSettings S, int Budget, int QuietFrom, int QuietTo) {
  S.SetHasSchedule(true);
  S.SetDataBudget(Budget);
  S.SetQuietFrom(QuietFrom);
  S.SetQuietTo(QuietTo);
  return S;
}

} // namespace

// The budget and quiet hours of an agent that keeps them go both ways; an agent that
// has none shows dashes in a disabled group and is never given values.
TEST(DeviceSettingsDialog, DataBudgetAndQuietHoursOnlyForAnAgentThatKeepsThem) {
  TfmDeviceSettings Dialog;
  // 1320 / 60 = 22 and 420 / 60 = 7, hence the times 22:00 and 07:00 below.
  Dialog.LoadSettings(WithSchedule(MakeSettings("", true, 30, true, 10), 50, 1320, 420));
  EXPECT_TRUE(Dialog.gbDataBudget->isEnabled());
  EXPECT_EQ(Dialog.udDataBudget->value(), 50);
  EXPECT_EQ(Dialog.teQuietFrom->text(), "22:00");
  EXPECT_EQ(Dialog.teQuietTo->text(), "07:00");
  // Zero means no budget: the box shows a word for it, but 0 is still what gets stored.
  Dialog.udDataBudget->setValue(0);
  EXPECT_EQ(Dialog.udDataBudget->text(), "None");
  Dialog.teQuietFrom->setTime(QTime(23, 30));
  TDeviceSettings Out;
  // The target is marked as having a schedule, like the settings the dialog was loaded from.
  Out.SetHasSchedule(true);
  Dialog.StoreSettings(Out);
  EXPECT_EQ(Out.DataBudget(), 0);
  // 23:30 is 23 * 60 + 30 = 1410. The end time was not touched and comes back as loaded.
  EXPECT_EQ(Out.QuietFrom(), 1410);
  EXPECT_EQ(Out.QuietTo(), 420);

  TfmDeviceSettings Old;
  Old.LoadSettings(MakeSettings("", true, 30, true, 10));
  EXPECT_FALSE(Old.gbDataBudget->isEnabled());
  // The boxes have different classes, so the list names their common base type; the loop could not
  // deduce one from the mixed pointers.
  for (QAbstractSpinBox *Box :
       std::initializer_list<QAbstractSpinBox *>{Old.udDataBudget, Old.teQuietFrom, Old.teQuietTo})
    EXPECT_EQ(Box->text(), "\u2014") << Box->objectName().toStdString();
  TDeviceSettings Kept = MakeSettings("", true, 30, true, 10);
  // Storing must not turn the dashes into numbers or mark the agent as having a schedule.
  Old.StoreSettings(Kept);
  EXPECT_FALSE(Kept.HasSchedule());
  EXPECT_EQ(Kept.DataBudget(), 0);
}

TEST(DeviceSettingsDialog, LoadsAndStoresEveryValue) {
  TfmDeviceSettings Dialog;
  // Both password boxes get the stored password, so an OK without changes passes the check that
  // they match.
  Dialog.LoadSettings(MakeSettings("Secret", false, 45, true, 25));
  EXPECT_EQ(Dialog.lePassword1->text(), "Secret");
  EXPECT_EQ(Dialog.lePassword2->text(), "Secret");
  EXPECT_FALSE(Dialog.cbSpeed->isChecked());
  EXPECT_TRUE(Dialog.cbUptime->isChecked());
  EXPECT_EQ(Dialog.udSpeedInterval->value(), 45);
  EXPECT_EQ(Dialog.udPingInterval->value(), 25);
  // The check boxes do not disable the intervals.
  EXPECT_TRUE(Dialog.udSpeedInterval->isEnabled());

  // The non-ASCII letter shows that the password survives the conversion between QString and
  // std::string in both directions.
  Dialog.lePassword1->setText("pässwort");
  Dialog.cbSpeed->setChecked(true);
  Dialog.cbUptime->setChecked(false);
  Dialog.udSpeedInterval->setValue(120);
  Dialog.udPingInterval->setValue(10);
  // Starts from default values, so what is found in it below was written by the dialog.
  TDeviceSettings Out;
  Dialog.StoreSettings(Out);
  EXPECT_EQ(Out.Password(), "pässwort");
  EXPECT_TRUE(Out.SpeedEnabled());
  EXPECT_FALSE(Out.UptimeEnabled());
  EXPECT_EQ(Out.SpeedInterval(), 120);
  EXPECT_EQ(Out.PingInterval(), 10);
}

TEST(DeviceSettingsDialog, SpinBoxesKeepTheirRangesAndSteps) {
  TfmDeviceSettings Dialog;
  struct TCase {
    QSpinBox *Spin;
    int Min, Max, Step;
  } Cases[] = {{Dialog.udPingInterval, 10, 60, 5}, {Dialog.udSpeedInterval, 5, 120, 5}};
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Spin->objectName().toStdString());
    EXPECT_EQ(C.Spin->singleStep(), C.Step);
    // At either end a further step changes nothing. For the ping interval, 10 stays 10 on a step
    // down and becomes 15 on a step up, and 60 stays 60.
    C.Spin->setValue(C.Min);
    C.Spin->stepDown();
    EXPECT_EQ(C.Spin->value(), C.Min);
    C.Spin->stepUp();
    EXPECT_EQ(C.Spin->value(), C.Min + C.Step);
    C.Spin->setValue(C.Max);
    C.Spin->stepUp();
    EXPECT_EQ(C.Spin->value(), C.Max);
    // Values from elsewhere (an agent with another setting) are clipped.
    C.Spin->setValue(C.Max + 1000);
    EXPECT_EQ(C.Spin->value(), C.Max);
    C.Spin->setValue(0);
    EXPECT_EQ(C.Spin->value(), C.Min);
    // Typed text: too small a number is brought up to the lowest value, too
    // large a number is refused key by key.
    C.Spin->setFocus();
    C.Spin->selectAll();
    // 3 lies below both minimums, 10 and 5, so it has to be raised in either box.
    QTest::keyClicks(C.Spin, "3");
    // Applies the typed text at once, without waiting for the box to lose the focus.
    C.Spin->interpretText();
    Dialog.lePassword1->setFocus();
    EXPECT_EQ(C.Spin->value(), C.Min);
    C.Spin->selectAll();
    // 999 is above both maximums. Only the limits are checked afterwards, not which value the box
    // settles on.
    QTest::keyClicks(C.Spin, "999");
    C.Spin->interpretText();
    EXPECT_LE(C.Spin->value(), C.Max);
    EXPECT_GE(C.Spin->value(), C.Min);
  }
}

TEST(DeviceSettingsDialog, ANumberOutOfRangeStaysMarkedWithTheRangeAndRefusesOk) {
  TfmDeviceSettings Dialog;
  // The schedule is needed for the last case, as the budget box would be disabled without it.
  Dialog.LoadSettings(WithSchedule(MakeSettings("", true, 30, true, 10), 50, 1320, 420));
  Dialog.show();
  Dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Dialog));
  TMessageBoxAnswerer Answerer;
  // Each case types a bad number, expects the range label and the message, then types Good, which
  // must be accepted as GoodValue. Two of the good values, 60 and 120, are upper limits and show
  // that the limits themselves are allowed.
  struct TCase {
    QSpinBox *Spin;
    QLabel *Range;
    const char *Typed, *Allowed, *Message, *Good;
    int GoodValue;
  } Cases[] = {
      {Dialog.udPingInterval, Dialog.lbPingRange, "99", "Allowed: 10 to 60",
       "Incorrect input: Ping every (sec): 99 is outside the allowed range 10 to 60", "25", 25},
      {Dialog.udPingInterval, Dialog.lbPingRange, "3", "Allowed: 10 to 60",
       "Incorrect input: Ping every (sec): 3 is outside the allowed range 10 to 60", "60", 60},
      {Dialog.udSpeedInterval, Dialog.lbSpeedRange, "500", "Allowed: 5 to 120",
       "Incorrect input: Every (minutes): 500 is outside the allowed range 5 to 120", "120", 120},
      {Dialog.udDataBudget, Dialog.lbBudgetRange, "2000000", "Allowed: 0 to 1000000",
       "Incorrect input: Monthly budget (GB, 0 = none): 2000000 is outside the allowed range 0 to "
       "1000000",
       "80", 80},
  };
  // The answerer keeps its boxes across cases, so the count to wait for grows by one with each
  // refusal.
  size_t Refused = 0;
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Spin->objectName().toStdString() + " " + C.Typed);
    // The case before ended with an accepted, hidden dialog. Without the reset below, its Accepted
    // result would still be there when the refusal is checked.
    Dialog.show();
    Dialog.setResult(QDialog::Rejected);
    C.Spin->setFocus();
    C.Spin->selectAll();
    QTest::keyClicks(C.Spin, C.Typed);
    Dialog.lePassword1->setFocus(); // leaving the box keeps what was typed
    // Compares the text, not the value: 99 can stand in the box as text although the range ends at
    // 60.
    EXPECT_EQ(C.Spin->text(), C.Typed);
    EXPECT_TRUE(C.Range->isVisible());
    EXPECT_EQ(C.Range->text(), C.Allowed);
    EXPECT_TRUE(C.Spin->property("vtrOutOfRange").toBool());
    Dialog.fmModalCtlWide->btnOK->click();
    ASSERT_TRUE(Answerer.WaitFor(++Refused));
    EXPECT_EQ(Answerer.Seen().back().Text, C.Message);
    EXPECT_TRUE(Dialog.isVisible());
    EXPECT_NE(Dialog.result(), QDialog::Accepted);
    // The focus was on the password box, so the refusal must have moved it back.
    EXPECT_EQ(Dialog.focusWidget(), C.Spin);
    EXPECT_EQ(C.Spin->text(), C.Typed); // still as typed, for the user to mend

    C.Spin->selectAll();
    QTest::keyClicks(C.Spin, C.Good);
    // The focus is still in the box here, so the mark has to vanish while typing and not only on
    // leaving.
    EXPECT_FALSE(C.Range->isVisible());
    EXPECT_FALSE(C.Spin->property("vtrOutOfRange").toBool());
    Dialog.fmModalCtlWide->btnOK->click();
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
    EXPECT_EQ(C.Spin->value(), C.GoodValue);
  }
  // Four refusals and four boxes: the accepted clicks raised none.
  EXPECT_EQ(Answerer.Seen().size(), Refused);
  // The arrows still stop at the ends of the range.
  Dialog.udPingInterval->setValue(60);
  Dialog.udPingInterval->stepUp();
  EXPECT_EQ(Dialog.udPingInterval->value(), 60);
}

TEST(DeviceSettingsDialog, DifferentPasswordsKeepDialogOpenWithFocusOnConfirmation) {
  TfmDeviceSettings Dialog;
  // Both intervals are in range, at their lowest values, so the passwords are the only reason for
  // a refusal.
  Dialog.LoadSettings(MakeSettings("", true, 5, true, 10));
  Dialog.show();
  Dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Dialog));
  TMessageBoxAnswerer Answerer;
  struct TCase {
    const char *First, *Second;
    bool Accepted;
  } Cases[] = {
      {"secret", "Secret", false}, // letter case counts
      {"secret", "", false},       {"", "x", false},
      {"secret", "secret", true},  {"", "", true}, // no password at all is allowed
  };
  size_t Refused = 0;
  for (const TCase &C : Cases) {
    SCOPED_TRACE(std::string(C.First) + " / " + C.Second);
    Dialog.show();
    Dialog.setResult(QDialog::Rejected);
    Dialog.lePassword1->setText(C.First);
    Dialog.lePassword2->setText(C.Second);
    // Starts on the first password box, so finding the focus on the second shows that the refusal
    // moved it.
    Dialog.lePassword1->setFocus();
    Dialog.fmModalCtlWide->btnOK->click();
    if (C.Accepted) {
      EXPECT_EQ(Dialog.result(), QDialog::Accepted);
      EXPECT_FALSE(Dialog.isVisible());
      continue;
    }
    ASSERT_TRUE(Answerer.WaitFor(++Refused));
    EXPECT_EQ(Answerer.Seen().back().Text, "Incorrect input: Passwords do not match");
    EXPECT_EQ(Answerer.Seen().back().Icon, QMessageBox::Critical);
    EXPECT_TRUE(Dialog.isVisible());
    EXPECT_NE(Dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Dialog.focusWidget(), Dialog.lePassword2);
  }
  // Three of the five pairs differ, so three boxes in all; the equal pairs, including two empty
  // ones, add none.
  EXPECT_EQ(Answerer.Seen().size(), Refused);
}

TEST(DeviceSettingsDialog, TextsAndScreenshot) {
  TfmDeviceSettings Dialog;
  // The caller supplies the caption; in use it is built from the names of the selected devices.
  Dialog.setWindowTitle("office-pc, warehouse Settings");
  // With a schedule the budget group is enabled, so the screenshot shows real values instead of
  // dashes.
  Dialog.LoadSettings(WithSchedule(MakeSettings("secret", true, 30, true, 10), 50, 1320, 420));
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  EXPECT_EQ(Dialog.gbRemoteAccess->title(), "Remote access");
  EXPECT_EQ(Dialog.gbMonitoring->title(), "Connection monitoring");
  EXPECT_EQ(Dialog.lbPassword1->text(), "Set password");
  EXPECT_EQ(Dialog.lbPassword2->text(), "Confirm password");
  EXPECT_EQ(Dialog.cbUptime->text(), "Monitor uptime and downtime");
  EXPECT_EQ(Dialog.lbPingInterval->text(), "Ping every (sec)");
  EXPECT_EQ(Dialog.cbSpeed->text(), "Test download and upload speed");
  EXPECT_EQ(Dialog.lbSpeedInterval->text(), "Every (minutes)");
  EXPECT_EQ(Dialog.gbDataBudget->title(), "Data budget of the speed tests");
  EXPECT_EQ(Dialog.lbDataBudget->text(), "Monthly budget (GB, 0 = none)");
  EXPECT_EQ(Dialog.lbQuietFrom->text(), "No scheduled tests from");
  EXPECT_EQ(Dialog.lePassword1->displayText(), QString(6, QChar(0x25CF)));
  EXPECT_EQ(Dialog.lePassword2->echoMode(), QLineEdit::Password);
  // The interval labels sit to the left of their spin boxes.
  EXPECT_LT(Dialog.lbPingInterval->geometry().right(), Dialog.udPingInterval->geometry().left());
  // A label narrower than its size hint would cut off its text, which depends on the font in use.
  for (QLabel *Label :
       {Dialog.lbPassword1, Dialog.lbPassword2, Dialog.lbPingInterval, Dialog.lbSpeedInterval,
        Dialog.lbDataBudget, Dialog.lbQuietFrom, Dialog.lbQuietTo})
    EXPECT_GE(Label->width(), Label->sizeHint().width()) << Label->text().toStdString();
  const QString Path = ScreenshotPath("device-settings.png");
  EXPECT_TRUE(Dialog.grab().save(Path));
}
