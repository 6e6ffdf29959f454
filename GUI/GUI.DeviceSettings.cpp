#include "GUI.DeviceSettings.h"

#include "GUI.TreeData.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

QLineEdit *NewPasswordEdit(QWidget *Parent, const char *Name) {
  auto *Edit = new QLineEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setEchoMode(QLineEdit::Password);
  // U+25CF BLACK CIRCLE, whatever the style's own mask character is.
  Edit->setStyleSheet(QStringLiteral("lineedit-password-character: 9679;"));
  Edit->setMinimumWidth(200);
  return Edit;
}

QSpinBox *NewIntervalSpin(QWidget *Parent, const char *Name, int Min, int Max, int Step) {
  auto *Spin = new QSpinBox(Parent);
  Spin->setObjectName(QString::fromLatin1(Name));
  Spin->setRange(Min, Max);
  Spin->setSingleStep(Step);
  Spin->setValue(Min);
  // A typed value outside the range is brought to the nearest end of it.
  Spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  Spin->setAlignment(Qt::AlignRight);
  Spin->setMinimumWidth(70);
  return Spin;
}

// Hours and minutes of the day, as the agent keeps them.
QTimeEdit *NewQuietEdit(QWidget *Parent, const char *Name) {
  auto *Edit = new QTimeEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setDisplayFormat(QStringLiteral("HH:mm"));
  Edit->setAlignment(Qt::AlignRight);
  return Edit;
}

std::string QuietText(int Minutes) {
  return Format("%02d:%02d:00", Minutes / 60, Minutes % 60);
}

QLabel *NewLabel(const QString &Text, QWidget *Buddy, QWidget *Parent, const char *Name) {
  auto *Label = new QLabel(Text, Parent);
  Label->setObjectName(QString::fromLatin1(Name));
  Label->setBuddy(Buddy);
  return Label;
}

} // namespace

TfmDeviceSettings::TfmDeviceSettings(QWidget *Owner) : TfmBaseDialogInput(Owner) {
  setObjectName(QStringLiteral("fmDeviceSettings"));
  setWindowTitle(QStringLiteral("Settings"));

  gbRemoteAccess = new QGroupBox(QStringLiteral("Remote access"), ClientArea());
  gbRemoteAccess->setObjectName(QStringLiteral("gbRemoteAccess"));
  lePassword1 = NewPasswordEdit(gbRemoteAccess, "lePassword1");
  lbPassword1 =
      NewLabel(QStringLiteral("Set password"), lePassword1, gbRemoteAccess, "lbPassword1");
  lePassword2 = NewPasswordEdit(gbRemoteAccess, "lePassword2");
  lbPassword2 =
      NewLabel(QStringLiteral("Confirm password"), lePassword2, gbRemoteAccess, "lbPassword2");
  auto *Access = new QVBoxLayout(gbRemoteAccess);
  Access->setSpacing(2);
  Access->addWidget(lbPassword1);
  Access->addWidget(lePassword1);
  Access->addSpacing(8);
  Access->addWidget(lbPassword2);
  Access->addWidget(lePassword2);

  gbMonitoring = new QGroupBox(QStringLiteral("Connection monitoring"), ClientArea());
  gbMonitoring->setObjectName(QStringLiteral("gbMonitoring"));
  cbUptime = new QCheckBox(QStringLiteral("Monitor uptime and downtime"), gbMonitoring);
  cbUptime->setObjectName(QStringLiteral("cbUptime"));
  udPingInterval = NewIntervalSpin(gbMonitoring, "udPingInterval", 10, 60, 5);
  lbPingInterval =
      NewLabel(QStringLiteral("Ping every (sec)"), udPingInterval, gbMonitoring, "lbPingInterval");
  cbSpeed = new QCheckBox(QStringLiteral("Test download and upload speed"), gbMonitoring);
  cbSpeed->setObjectName(QStringLiteral("cbSpeed"));
  udSpeedInterval = NewIntervalSpin(gbMonitoring, "udSpeedInterval", 5, 120, 5);
  lbSpeedInterval =
      NewLabel(QStringLiteral("Every (minutes)"), udSpeedInterval, gbMonitoring, "lbSpeedInterval");
  auto *Monitoring = new QGridLayout(gbMonitoring);
  Monitoring->setHorizontalSpacing(8);
  Monitoring->setVerticalSpacing(6);
  Monitoring->addWidget(cbUptime, 0, 0, 1, 3);
  Monitoring->addWidget(lbPingInterval, 1, 0, Qt::AlignLeft);
  Monitoring->addWidget(udPingInterval, 1, 1);
  Monitoring->setRowMinimumHeight(2, 6);
  Monitoring->addWidget(cbSpeed, 3, 0, 1, 3);
  Monitoring->addWidget(lbSpeedInterval, 4, 0, Qt::AlignLeft);
  Monitoring->addWidget(udSpeedInterval, 4, 1);
  Monitoring->setColumnStretch(2, 1);
  // The intervals sit indented under their check boxes.
  for (QLabel *Label : {lbPingInterval, lbSpeedInterval})
    Label->setIndent(20);

  gbDataBudget = new QGroupBox(QStringLiteral("Data budget of the speed tests"), ClientArea());
  gbDataBudget->setObjectName(QStringLiteral("gbDataBudget"));
  udDataBudget = NewIntervalSpin(gbDataBudget, "udDataBudget", 0, 1000000, 1);
  lbDataBudget = NewLabel(QStringLiteral("Monthly budget (GB, 0 = none)"), udDataBudget,
                          gbDataBudget, "lbDataBudget");
  teQuietFrom = NewQuietEdit(gbDataBudget, "teQuietFrom");
  lbQuietFrom =
      NewLabel(QStringLiteral("No scheduled tests from"), teQuietFrom, gbDataBudget, "lbQuietFrom");
  teQuietTo = NewQuietEdit(gbDataBudget, "teQuietTo");
  lbQuietTo = NewLabel(QStringLiteral("to"), teQuietTo, gbDataBudget, "lbQuietTo");
  auto *Budget = new QGridLayout(gbDataBudget);
  Budget->setHorizontalSpacing(8);
  Budget->setVerticalSpacing(6);
  Budget->addWidget(lbDataBudget, 0, 0, Qt::AlignLeft);
  Budget->addWidget(udDataBudget, 0, 1);
  Budget->addWidget(lbQuietFrom, 1, 0, Qt::AlignLeft);
  Budget->addWidget(teQuietFrom, 1, 1);
  Budget->addWidget(lbQuietTo, 1, 2, Qt::AlignRight);
  Budget->addWidget(teQuietTo, 1, 3);
  Budget->setColumnStretch(4, 1);

  auto *Client = new QVBoxLayout(ClientArea());
  Client->setContentsMargins(0, 0, 0, 0);
  Client->setSpacing(10);
  Client->addWidget(gbRemoteAccess);
  Client->addWidget(gbMonitoring);
  Client->addWidget(gbDataBudget);
  Client->addSpacing(6);

  setTabOrder(lePassword1, lePassword2);
  setTabOrder(lePassword2, cbUptime);
  setTabOrder(cbUptime, udPingInterval);
  setTabOrder(udPingInterval, cbSpeed);
  setTabOrder(cbSpeed, udSpeedInterval);
  setTabOrder(udSpeedInterval, udDataBudget);
  setTabOrder(udDataBudget, teQuietFrom);
  setTabOrder(teQuietFrom, teQuietTo);
  lePassword1->setFocus();
}

void TfmDeviceSettings::LoadSettings(const TDeviceSettings &Settings) {
  const QString Password = QString::fromStdString(Settings.Password());
  lePassword1->setText(Password);
  lePassword2->setText(Password);
  cbSpeed->setChecked(Settings.SpeedEnabled());
  cbUptime->setChecked(Settings.UptimeEnabled());
  udPingInterval->setValue(Settings.PingInterval());
  udSpeedInterval->setValue(Settings.SpeedInterval());
  // An agent without a data budget: nothing to edit, and nothing pretends a value.
  const bool Known = Settings.HasSchedule();
  FScheduleLoaded = Known;
  gbDataBudget->setEnabled(Known);
  const QString Unknown = Known ? QString() : QStringLiteral("\u2014");
  udDataBudget->setSpecialValueText(Known ? QStringLiteral("None") : Unknown);
  udDataBudget->setMinimum(Known ? 0 : -1);
  udDataBudget->setValue(Known ? Settings.DataBudget() : -1);
  for (QTimeEdit *Edit : {teQuietFrom, teQuietTo})
    Edit->setSpecialValueText(Unknown);
  teQuietFrom->setTime(QTime(0, 0).addSecs(Settings.QuietFrom() * 60));
  teQuietTo->setTime(QTime(0, 0).addSecs(Settings.QuietTo() * 60));
}

void TfmDeviceSettings::StoreSettings(TDeviceSettings &Settings) const {
  Settings.SetPassword(lePassword1->text().toStdString());
  Settings.SetSpeedEnabled(cbSpeed->isChecked());
  Settings.SetUptimeEnabled(cbUptime->isChecked());
  Settings.SetPingInterval(udPingInterval->value());
  Settings.SetSpeedInterval(udSpeedInterval->value());
  // The dashes of an agent without a budget are no values for one that has it.
  if (!FScheduleLoaded || !Settings.HasSchedule())
    return;
  Settings.SetDataBudget(udDataBudget->value());
  Settings.SetQuietFrom(QTime(0, 0).secsTo(teQuietFrom->time()) / 60);
  Settings.SetQuietTo(QTime(0, 0).secsTo(teQuietTo->time()) / 60);
}

void TfmDeviceSettings::ValidateInput() {
  // A value still being typed counts as it will be shown after leaving the box.
  udPingInterval->interpretText();
  udSpeedInterval->interpretText();
  udDataBudget->interpretText();
  if (lePassword1->text() != lePassword2->text())
    RaiseInputError(lePassword2, "Passwords do not match");
}

void PostDeviceSettings(TNodeDevice *Device) {
  const TDeviceSettings &S = Device->Settings();
  Device->PostCommand(
      XmlSetSettings, {"password", "speed", "uptime", "interval", "ping"}, TCommandTag(),
      [](TNodeDevice *Sender, TCommandReader &, const TCommandTag &) { Sender->UpdatePassword(); },
      {S.Password(), S.SpeedEnabled(), S.UptimeEnabled(), int32_t(S.SpeedInterval()),
       int32_t(S.PingInterval())});
  if (!S.HasSchedule() || !Device->Supports(XmlSetDataBudget))
    return;
  Device->PostCommand(XmlSetDataBudget, {"budget", "quiet-from", "quiet-to"}, TCommandTag(), {},
                      {int32_t(S.DataBudget()), QuietText(S.QuietFrom()), QuietText(S.QuietTo())});
}

bool ExecuteDeviceSettings(QWidget *Owner, const std::vector<TNodeDevice *> &Devices,
                           const std::string &Selection, std::vector<TNodeDevice *> *Skipped) {
  if (Devices.empty())
    return false;
  TfmDeviceSettings Dialog(Owner);
  Dialog.setWindowTitle(QString::fromStdString(Format("%s Settings", Selection.c_str())));
  Dialog.LoadSettings(Devices.front()->Settings());
  if (Dialog.exec() != QDialog::Accepted)
    return false;
  for (TNodeDevice *Device : Devices) {
    // The command would be dropped: the console's copy must not show values the agent
    // never received.
    if (Device->State() != dsReady) {
      if (Skipped)
        Skipped->push_back(Device);
      continue;
    }
    Dialog.StoreSettings(Device->Settings());
    PostDeviceSettings(Device);
  }
  return true;
}
