/*
 * Runs the settings dialog against agent processes on loopback and checks what reaches them.
 * OnModal is given the steps to perform in the dialog before the call that opens it, and that call
 * returns once the dialog is closed. After OK the console's own copy of the settings is changed at
 * once, while the password and the agent's values follow when the exchange is done, so those are
 * waited for. Agents are mostly checked through a new login, which does not rely on the copy held
 * by the device under test.
 */
#include "GUI.DeviceSettings.h"

#include "GUI.Frame.ModalCtl.Wide.h"
#include "GUI.Main.h"
#include "GuiDialogSupport.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <optional>

namespace {

std::string DeviceHostOf(const TAgentProcess &Agent) {
  return "127.0.0.1:" + std::to_string(Agent.Port());
}

// What the agent reports in its session answer, read with a fresh login.
struct TAgentSettings {
  bool Speed = false, Uptime = false;
  int Ping = 0, Interval = 0;
};

// An empty result means the login failed. Tests use it both ways: as an error after a change, and
// as the expected outcome when the old password is tried.
std::optional<TAgentSettings> ReadSettingsBack(const TAgentProcess &Agent, const std::string &Password) {
  std::unique_ptr<TNodeDevice> Device = ConnectReadyDevice(DeviceHostOf(Agent), Password);
  if (!Device)
    return std::nullopt;
  // This refers into Device, which is destroyed on return, so the values are copied out.
  const TDeviceSettings &S = Device->Settings();
  return TAgentSettings{S.SpeedEnabled(), S.UptimeEnabled(), S.PingInterval(), S.SpeedInterval()};
}

} // namespace

TEST(DeviceSettingsWithAgents, DialogFilledFromFirstAndAppliedToEverySelectedAgent) {
  TAgentProcess First, Second;
  First.Start();
  Second.Start();
  std::unique_ptr<TNodeDevice> A = ConnectReadyDevice(DeviceHostOf(First), "");
  std::unique_ptr<TNodeDevice> B = ConnectReadyDevice(DeviceHostOf(Second), "");
  ASSERT_TRUE(A && B);
  // The second device holds other values; the dialog must show the first's.
  A->Settings().SetPingInterval(15);
  // 55 and a disabled speed test differ from the first device's 15 and enabled test, so a dialog
  // filled from the wrong device would show.
  B->Settings().SetPingInterval(55);
  B->Settings().SetSpeedEnabled(false);

  // Shows that the dialog steps ran; without it, a dialog that never opened would skip the checks
  // inside them unnoticed.
  bool Filled = false;
  OnModal<TfmDeviceSettings>([&](TfmDeviceSettings *D) {
    EXPECT_EQ(D->windowTitle(), "alpha, beta Settings");
    EXPECT_EQ(D->udPingInterval->value(), 15);
    EXPECT_EQ(D->udSpeedInterval->value(), 30);
    EXPECT_TRUE(D->cbSpeed->isChecked());
    EXPECT_TRUE(D->cbUptime->isChecked());
    EXPECT_EQ(D->lePassword1->text(), "");
    Filled = true;
    D->lePassword1->setText("N3w secret");
    D->lePassword2->setText("N3w secret");
    D->cbSpeed->setChecked(false);
    D->cbUptime->setChecked(false);
    D->udPingInterval->setValue(25);
    D->udSpeedInterval->setValue(45);
    D->fmModalCtlWide->btnOK->click();
  });
  ASSERT_TRUE(ExecuteDeviceSettings(nullptr, {A.get(), B.get()}, "alpha, beta"));
  EXPECT_TRUE(Filled);
  // Checked without waiting: both local copies must already hold the new values when the call
  // returns.
  for (TNodeDevice *Device : {A.get(), B.get()}) {
    EXPECT_EQ(Device->Settings().PingInterval(), 25);
    EXPECT_EQ(Device->Settings().SpeedInterval(), 45);
    EXPECT_FALSE(Device->Settings().SpeedEnabled());
    EXPECT_FALSE(Device->Settings().UptimeEnabled());
  }
  // The answers make the new password the login password of both devices.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return A->Password() == "N3w secret" && B->Password() == "N3w secret"; }, 5000));

  // The next request of each device logs in with the new password.
  int Answers = 0;
  for (TNodeDevice *Device : {A.get(), B.get()})
    Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                        [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { ++Answers; },
                        {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Answers == 2; }, 5000))
      << A->LastError() << " / " << B->LastError();
  EXPECT_EQ(A->State(), dsReady);
  EXPECT_EQ(B->State(), dsReady);

  // Reads from each agent itself, because the checks above saw only the values held by A and B.
  for (TAgentProcess *Agent : {&First, &Second}) {
    std::optional<TAgentSettings> S = ReadSettingsBack(*Agent, "N3w secret");
    ASSERT_TRUE(S);
    EXPECT_FALSE(S->Speed);
    EXPECT_FALSE(S->Uptime);
    EXPECT_EQ(S->Ping, 25);
    EXPECT_EQ(S->Interval, 45);
    EXPECT_FALSE(ReadSettingsBack(*Agent, "")) << "the old password must be refused";
  }
}

TEST(DeviceSettingsWithAgents, CancelSendsNothing) {
  TAgentProcess Agent;
  Agent.Start();
  std::unique_ptr<TNodeDevice> Device = ConnectReadyDevice(DeviceHostOf(Agent), "");
  ASSERT_TRUE(Device);
  OnModal<TfmDeviceSettings>([](TfmDeviceSettings *D) {
    D->lePassword1->setText("x");
    D->lePassword2->setText("x");
    D->udPingInterval->setValue(60);
    D->fmModalCtlWide->btnCancel->click();
  });
  // False reports that the dialog was cancelled, and the local copy below keeps its 10 instead of
  // the 60 entered.
  EXPECT_FALSE(ExecuteDeviceSettings(nullptr, {Device.get()}, "alpha"));
  EXPECT_EQ(Device->Settings().PingInterval(), 10);
  // Gives a request sent by mistake time to arrive before the agent is read. That the login with
  // an empty password still works shows that "x" was not sent either.
  QTest::qWait(100);
  std::optional<TAgentSettings> S = ReadSettingsBack(Agent, "");
  ASSERT_TRUE(S);
  EXPECT_EQ(S->Ping, 10);
}

// The window learns the agent's data budget and the month's data used, shows them, and
// the Settings action sends a changed budget and quiet hours beside the five settings.
TEST(DeviceSettingsWithAgents, DataBudgetAndQuietHoursReachTheAgent) {
  TAgentProcess Agent;
  Agent.Start();
  QTemporaryDir Dir;
  // The options file lies in a temporary directory, so the test neither reads nor changes a user's
  // own settings.
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  TfmVantor Window(Options);
  TDeviceRow *Row = Window.AddDevice(DeviceHostOf(Agent), "", "");
  Window.ConnectDevice(Row);
  // Waits for the schedule, not just for the ready state, since the budget group is disabled for a
  // device whose settings have none.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->Settings().HasSchedule(); }, 5000))
      << Row->Device()->LastError();
  EXPECT_EQ(Row->DataUsed(), 0);
  EXPECT_EQ(DataUsedText(Row->DataUsed()), "0.0 GB");
  Window.SelectRows({Row});
  OnModal<TfmDeviceSettings>([&](TfmDeviceSettings *D) {
    EXPECT_TRUE(D->gbDataBudget->isEnabled());
    EXPECT_EQ(D->udDataBudget->value(), 0);
    D->udDataBudget->setValue(25);
    D->teQuietFrom->setTime(QTime(22, 30));
    D->teQuietTo->setTime(QTime(6, 0));
    D->lePassword1->setText("pw");
    D->lePassword2->setText("pw");
    D->fmModalCtlWide->btnOK->click();
  });
  Window.acDeviceSettings->trigger();
  // The budget goes after the settings, under the new password.
  const auto Stored = [&] {
    // Reads the agent's database directly and opens it afresh on each poll. Sorting by name fixes
    // the order as budget, quiet_from, quiet_to.
    return TSQLiteReader(Agent.DatabasePath())
        .Value("SELECT group_concat(PARAM_VALUE, '|') FROM (SELECT PARAM_VALUE FROM CONFIG WHERE "
               "PARAM_NAME IN ('speed.budget', 'speed.quiet_from', 'speed.quiet_to') ORDER BY "
               "PARAM_NAME)");
  };
  // Quiet hours are stored as minutes since midnight: 22:30 is 22 * 60 + 30 = 1350 and 6:00 is
  // 360.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Stored() == "25|1350|360"; }, 5000)) << Stored();
  EXPECT_EQ(Row->Device()->State(), dsReady) << Row->Device()->LastError();
}

// The main window's Settings action: caption from the selection, values to the agent.
TEST(DeviceSettingsWithAgents, WindowActionEditsTheSelectedDevice) {
  TAgentProcess Agent;
  Agent.Start();
  QTemporaryDir Dir;
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  TfmVantor Window(Options);
  TDeviceRow *Row = Window.AddDevice(DeviceHostOf(Agent), "", "");
  Window.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->State() == dsReady; }, 5000));
  Window.SelectRows({Row});
  ASSERT_TRUE(Window.acDeviceSettings->isEnabled());
  OnModal<TfmDeviceSettings>([&](TfmDeviceSettings *D) {
    EXPECT_EQ(D->windowTitle().toStdString(), Row->Device()->ToString() + " Settings");
    D->udSpeedInterval->setValue(60);
    D->lePassword1->setText("pw");
    D->lePassword2->setText("pw");
    D->fmModalCtlWide->btnOK->click();
  });
  Window.acDeviceSettings->trigger();
  // The device takes over the new password only after the agent's answer, so from here on the
  // agent can be read with "pw".
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row->Device()->Password() == "pw"; }, 5000));
  std::optional<TAgentSettings> S = ReadSettingsBack(Agent, "pw");
  ASSERT_TRUE(S);
  EXPECT_EQ(S->Interval, 60);
}

// A device that drops out while the dialog is open keeps what its agent has, and the
// status line names it.
TEST(DeviceSettingsWithAgents, OkChangesOnlyTheDevicesTheSettingsWereSentTo) {
  TAgentProcess Kept, Lost;
  Kept.Start();
  Lost.Start();
  QTemporaryDir Dir;
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.ini"));
  TfmVantor Window(Options);
  TDeviceRow *KeptRow = Window.AddDevice(DeviceHostOf(Kept), "", "");
  TDeviceRow *LostRow = Window.AddDevice(DeviceHostOf(Lost), "", "");
  for (TDeviceRow *Row : {KeptRow, LostRow})
    Window.ConnectDevice(Row);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return KeptRow->Device()->State() == dsReady && LostRow->Device()->State() == dsReady;
      },
      5000));
  // Remembered so that the lost device can be shown to keep its value. It must not be 60 already,
  // or the comparison after OK would prove nothing.
  const int Before = LostRow->Device()->Settings().SpeedInterval();
  ASSERT_NE(Before, 60);
  Window.SelectRows({KeptRow, LostRow});
  OnModal<TfmDeviceSettings>([&](TfmDeviceSettings *D) {
    Lost.Stop(); // the next exchange with it fails
    // Starts an exchange with both agents; the one with the stopped agent fails and turns its
    // device to not connected while the dialog is still open.
    Window.QueryStatus();
    // EXPECT rather than ASSERT, because leaving these steps early would skip the click that
    // closes the dialog.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return LostRow->Device()->State() == dsNotConnected; }, 5000));
    D->udSpeedInterval->setValue(60);
    D->fmModalCtlWide->btnOK->click();
  });
  Window.acDeviceSettings->trigger();
  // Both devices were selected, but only the connected one may take the 60, even in the console's
  // own copy.
  EXPECT_EQ(KeptRow->Device()->Settings().SpeedInterval(), 60);
  EXPECT_EQ(LostRow->Device()->Settings().SpeedInterval(), Before);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The agent may not have stored the value yet, so each poll logs in and reads again. The
        // password was left empty, so the old login still applies.
        std::optional<TAgentSettings> S = ReadSettingsBack(Kept, "");
        return S && S->Interval == 60;
      },
      5000));
  QString Status = Window.statusBar()->currentMessage();
  EXPECT_EQ(Status, QString::fromStdString("Settings not sent to " + LostRow->Device()->Name() +
                                           " (not connected)"));
}
