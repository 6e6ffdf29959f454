/*
 * Edits the settings of one or more devices in a single modal dialog and sends them out.
 * ExecuteDeviceSettings fills the form from the first device, and after OK stores the form into
 * each ready device and posts it from there. Number boxes hold out-of-range input as typed:
 * ShowRangeState marks it during typing and ValidateInput refuses it, so StoreSettings must run
 * only after an accepted OK. FScheduleLoaded carries from loading to storing whether the budget
 * fields hold real values.
 */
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
#include <optional>
#include <utility>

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

// A spin box that keeps a number typed outside its range as typed, so that the dialog can
// say what is allowed instead of turning 99 into 60 behind the user's back. The arrows and
// values set by the program stay inside the range.
class TRangeSpinBox : public QSpinBox {
public:
  using QSpinBox::QSpinBox;

  // The typed number when it lies outside the range.
  std::optional<int> OutOfRange() const {
    // Text that is no int, such as an empty box or the special text "None", leaves Ok false and
    // does not count as out of range. In a box of 10 to 60, both 99 and 3 are returned.
    bool Ok = false;
    const int Typed = cleanText().toInt(&Ok);
    if (!Ok || (Typed >= minimum() && Typed <= maximum()))
      return std::nullopt;
    return Typed;
  }

protected:
  // The base class answers Invalid to 99 in a box of 10 to 60, which would block the keystroke.
  // Intermediate lets it into the edit without making it the box's value. Text that is no int
  // stays Invalid.
  QValidator::State validate(QString &Text, int &Pos) const override {
    const QValidator::State State = QSpinBox::validate(Text, Pos);
    if (State != QValidator::Invalid)
      return State;
    bool Ok = false;
    Text.toInt(&Ok);
    return Ok ? QValidator::Intermediate : State;
  }
  // Leaving the box with a number out of range keeps the number (the dialog marks it).
  void focusOutEvent(QFocusEvent *Event) override {
    if (!OutOfRange()) {
      QSpinBox::focusOutEvent(Event);
      return;
    }
    // The handler of QSpinBox would correct the text, so it is bypassed for that of QWidget. The
    // bypassed handler also emits editingFinished, which is why the signal is sent by hand.
    QWidget::focusOutEvent(Event);
    emit editingFinished();
  }
};

QSpinBox *NewIntervalSpin(QWidget *Parent, const char *Name, int Min, int Max, int Step) {
  auto *Spin = new TRangeSpinBox(Parent);
  Spin->setObjectName(QString::fromLatin1(Name));
  Spin->setRange(Min, Max);
  Spin->setSingleStep(Step);
  Spin->setValue(Min);
  // Text still being typed that is cut short (a lone "3") comes to the nearest end.
  Spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  Spin->setAlignment(Qt::AlignRight);
  Spin->setMinimumWidth(70);
  return Spin;
}

std::optional<int> TypedOutOfRange(const QSpinBox *Spin) {
  // The cast is unchecked, so Spin must come from NewIntervalSpin, which creates a TRangeSpinBox
  // but returns it as a QSpinBox.
  return static_cast<const TRangeSpinBox *>(Spin)->OutOfRange();
}

QString RangeText(const QSpinBox *Spin) {
  return QString("Allowed: %1 to %2").arg(Spin->minimum()).arg(Spin->maximum());
}

// The label starts hidden, and ShowRangeState shows it when needed. The range must be set on Spin
// before this call, since the text is read from it.
QLabel *NewRangeLabel(const QSpinBox *Spin, QWidget *Parent, const char *Name) {
  auto *Label = new QLabel(RangeText(Spin), Parent);
  Label->setObjectName(QString::fromLatin1(Name));
  Label->setStyleSheet(QStringLiteral("color: #d32f2f;"));
  Label->setVisible(false);
  return Label;
}

// Hours and minutes of the day, as the agent keeps them.
QTimeEdit *NewQuietEdit(QWidget *Parent, const char *Name) {
  auto *Edit = new QTimeEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setDisplayFormat(QStringLiteral("HH:mm"));
  Edit->setAlignment(Qt::AlignRight);
  return Edit;
}

// Turns minutes since midnight into a time of day: 1350 gives 22 hours and 30 minutes, "22:30:00".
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
  // Each edit is created before its label, because NewLabel takes the edit as the label's buddy.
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
  lbPingRange = NewRangeLabel(udPingInterval, gbMonitoring, "lbPingRange");
  lbSpeedRange = NewRangeLabel(udSpeedInterval, gbMonitoring, "lbSpeedRange");
  auto *Monitoring = new QGridLayout(gbMonitoring);
  Monitoring->setHorizontalSpacing(8);
  Monitoring->setVerticalSpacing(6);
  Monitoring->addWidget(cbUptime, 0, 0, 1, 3);
  Monitoring->addWidget(lbPingInterval, 1, 0, Qt::AlignLeft);
  Monitoring->addWidget(udPingInterval, 1, 1);
  Monitoring->addWidget(lbPingRange, 1, 2);
  Monitoring->setRowMinimumHeight(2, 6);
  Monitoring->addWidget(cbSpeed, 3, 0, 1, 3);
  Monitoring->addWidget(lbSpeedInterval, 4, 0, Qt::AlignLeft);
  Monitoring->addWidget(udSpeedInterval, 4, 1);
  Monitoring->addWidget(lbSpeedRange, 4, 2);
  Monitoring->setColumnStretch(2, 1);
  // The intervals sit indented under their check boxes.
  for (QLabel *Label : {lbPingInterval, lbSpeedInterval})
    Label->setIndent(20);

  gbDataBudget = new QGroupBox(QStringLiteral("Data budget of the speed tests"), ClientArea());
  gbDataBudget->setObjectName(QStringLiteral("gbDataBudget"));
  // The minimum of 0 is provisional: LoadSettings lowers it to -1 for an agent without a budget.
  udDataBudget = NewIntervalSpin(gbDataBudget, "udDataBudget", 0, 1000000, 1);
  lbDataBudget = NewLabel(QStringLiteral("Monthly budget (GB, 0 = none)"), udDataBudget,
                          gbDataBudget, "lbDataBudget");
  teQuietFrom = NewQuietEdit(gbDataBudget, "teQuietFrom");
  lbQuietFrom =
      NewLabel(QStringLiteral("No scheduled tests from"), teQuietFrom, gbDataBudget, "lbQuietFrom");
  teQuietTo = NewQuietEdit(gbDataBudget, "teQuietTo");
  lbQuietTo = NewLabel(QStringLiteral("to"), teQuietTo, gbDataBudget, "lbQuietTo");
  lbBudgetRange = NewRangeLabel(udDataBudget, gbDataBudget, "lbBudgetRange");
  auto *Budget = new QGridLayout(gbDataBudget);
  Budget->setHorizontalSpacing(8);
  Budget->setVerticalSpacing(6);
  Budget->addWidget(lbDataBudget, 0, 0, Qt::AlignLeft);
  Budget->addWidget(udDataBudget, 0, 1);
  Budget->addWidget(lbBudgetRange, 0, 2, 1, 3);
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

  // Each call links one pair, so the chain has to run in sequence: every pair starts with the
  // control that ended the pair before.
  setTabOrder(lePassword1, lePassword2);
  setTabOrder(lePassword2, cbUptime);
  setTabOrder(cbUptime, udPingInterval);
  setTabOrder(udPingInterval, cbSpeed);
  setTabOrder(cbSpeed, udSpeedInterval);
  setTabOrder(udSpeedInterval, udDataBudget);
  setTabOrder(udDataBudget, teQuietFrom);
  setTabOrder(teQuietFrom, teQuietTo);
  lePassword1->setFocus();
  const std::pair<QSpinBox *, QLabel *> Ranges[] = {{udPingInterval, lbPingRange},
                                                    {udSpeedInterval, lbSpeedRange},
                                                    {udDataBudget, lbBudgetRange}};
  // The captures copy both pointers out of the array, which is gone when the constructor returns,
  // while the connections last as long as the dialog.
  for (const auto &[Spin, Range] : Ranges)
    // The spin box signals only numbers it can take; its edit signals every key.
    connect(Spin->findChild<QLineEdit *>(), &QLineEdit::textChanged, this,
            [this, Spin = Spin, Range = Range] { ShowRangeState(Spin, Range); });
}

// Runs on each change of the text, so the mark follows the typing: in a box of 10 to 60 it appears
// after "3" and goes away at "30".
void TfmDeviceSettings::ShowRangeState(QSpinBox *Spin, QLabel *Range) {
  const bool Outside = TypedOutOfRange(Spin).has_value();
  // The text is built anew each time because LoadSettings can move the minimum of the budget box.
  Range->setText(RangeText(Spin));
  Range->setVisible(Outside);
  Spin->setProperty("vtrOutOfRange", Outside);
  // An empty style sheet removes the red border and gives the box its normal look back.
  Spin->setStyleSheet(Outside ? QStringLiteral("QSpinBox { border: 2px solid #d32f2f; }")
                              : QString());
}

void TfmDeviceSettings::LoadSettings(const TDeviceSettings &Settings) {
  // Both edits get the stored password, so a user who changes only other settings passes the match
  // test in ValidateInput.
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
  // A spin box shows its special text in place of its minimum. With a budget, the minimum 0 reads
  // "None"; without one, the minimum -1 reads as a dash.
  udDataBudget->setSpecialValueText(Known ? QStringLiteral("None") : Unknown);
  // The minimum has to change before the value, because setValue clamps: with the minimum still at
  // 0, the -1 would become 0.
  udDataBudget->setMinimum(Known ? 0 : -1);
  udDataBudget->setValue(Known ? Settings.DataBudget() : -1);
  // For a time edit the special text replaces the earliest time, 00:00. With a schedule the text
  // is empty, which turns this off, so midnight shows as a normal time.
  for (QTimeEdit *Edit : {teQuietFrom, teQuietTo})
    Edit->setSpecialValueText(Unknown);
  // Minutes since midnight become seconds for addSecs: 1350 gives 81000 seconds, which is 22:30.
  // QTime wraps at midnight, so 1440 would show as 00:00.
  teQuietFrom->setTime(QTime(0, 0).addSecs(Settings.QuietFrom() * 60));
  teQuietTo->setTime(QTime(0, 0).addSecs(Settings.QuietTo() * 60));
}

void TfmDeviceSettings::StoreSettings(TDeviceSettings &Settings) const {
  Settings.SetPassword(lePassword1->text().toStdString());
  Settings.SetSpeedEnabled(cbSpeed->isChecked());
  Settings.SetUptimeEnabled(cbUptime->isChecked());
  // value() is the last number the box accepted, not necessarily the text on display. It matches
  // the text here because ValidateInput has refused or interpreted what was typed.
  Settings.SetPingInterval(udPingInterval->value());
  Settings.SetSpeedInterval(udSpeedInterval->value());
  // The dashes of an agent without a budget are no values for one that has it.
  if (!FScheduleLoaded || !Settings.HasSchedule())
    return;
  // Reached only when both the device that filled the dialog and the one being stored to have a
  // schedule. For others the budget and quiet hours stay as they were.
  Settings.SetDataBudget(udDataBudget->value());
  // The reverse of LoadSettings: 22:30 is 81000 seconds after midnight, and dividing by 60 gives
  // 1350 minutes.
  Settings.SetQuietFrom(QTime(0, 0).secsTo(teQuietFrom->time()) / 60);
  Settings.SetQuietTo(QTime(0, 0).secsTo(teQuietTo->time()) / 60);
}

void TfmDeviceSettings::ValidateInput() {
  // A number out of range is refused with the range, never quietly replaced.
  const std::pair<QSpinBox *, QLabel *> Checked[] = {{udPingInterval, lbPingInterval},
                                                     {udSpeedInterval, lbSpeedInterval},
                                                     {udDataBudget, lbDataBudget}};
  // This check must precede the interpretText calls below, which would put an allowed value in
  // place of the typed one and leave nothing to refuse. A box is also disabled when its group box
  // is, so the budget of an agent without one is passed over.
  for (const auto &[Spin, Label] : Checked)
    if (std::optional<int> Typed = TypedOutOfRange(Spin); Typed && Spin->isEnabled())
      RaiseInputError(Spin,
                      Format("%s: %d is outside the allowed range %d to %d",
                             qPrintable(Label->text()), *Typed, Spin->minimum(), Spin->maximum()));
  // A value still being typed counts as it will be shown after leaving the box.
  udPingInterval->interpretText();
  udSpeedInterval->interpretText();
  udDataBudget->interpretText();
  // Two empty passwords match and are accepted. On a mismatch the focus goes to the confirmation.
  if (lePassword1->text() != lePassword2->text())
    RaiseInputError(lePassword2, "Passwords do not match");
}

void PostDeviceSettings(TNodeDevice *Device) {
  const TDeviceSettings &S = Device->Settings();
  // Names and values are matched by position, so both lists must change together. Note that
  // "interval" carries the speed test interval, while the ping interval goes under "ping".
  Device->PostCommand(
      XmlSetSettings, {"password", "speed", "uptime", "interval", "ping"}, TCommandTag(),
      [](TNodeDevice *Sender, TCommandReader &, const TCommandTag &) { Sender->UpdatePassword(); },
      {S.Password(), S.SpeedEnabled(), S.UptimeEnabled(), int32_t(S.SpeedInterval()),
       int32_t(S.PingInterval())});
  // Two separate conditions: the settings must hold a schedule, and the device must support the
  // command that carries it.
  if (!S.HasSchedule() || !Device->Supports(XmlSetDataBudget))
    return;
  Device->PostCommand(XmlSetDataBudget, {"budget", "quiet-from", "quiet-to"}, TCommandTag(), {},
                      {int32_t(S.DataBudget()), QuietText(S.QuietFrom()), QuietText(S.QuietTo())});
}

bool ExecuteDeviceSettings(QWidget *Owner, const std::vector<TNodeDevice *> &Devices,
                           const std::string &Selection, std::vector<TNodeDevice *> *Skipped) {
  if (Devices.empty())
    return false;
  // The dialog lives on the stack, so its values can be read after exec() returns and it is
  // destroyed on each way out.
  TfmDeviceSettings Dialog(Owner);
  Dialog.setWindowTitle(QString::fromStdString(Format("%s Settings", Selection.c_str())));
  // Only the first device fills the form. On OK its values, edited or not, replace those of the
  // other ready devices too.
  Dialog.LoadSettings(Devices.front()->Settings());
  if (Dialog.exec() != QDialog::Accepted)
    return false;
  // The state is tested after the dialog closes, not before it opens, because events keep running
  // during exec() and a device may drop out meanwhile.
  for (TNodeDevice *Device : Devices) {
    // The command would be dropped: the console's copy must not show values the agent
    // never received.
    if (Device->State() != dsReady) {
      if (Skipped)
        Skipped->push_back(Device);
      continue;
    }
    // Storing comes before posting, because PostDeviceSettings reads the values from the device's
    // settings and not from the dialog.
    Dialog.StoreSettings(Device->Settings());
    PostDeviceSettings(Device);
  }
  // True means that OK was accepted, even if each device was skipped; callers learn of those
  // through Skipped.
  return true;
}
