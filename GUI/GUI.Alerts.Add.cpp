/*
 * Lets the user edit one alert and try its actions on the agent before saving. The constructor
 * builds and wires the controls, LoadAlert fills them from an item and StoreAlert writes them
 * back, so the caller's item stays untouched until StoreAlert is called. The index of cmbParam
 * doubles as the alert type and picks the value range, the sentence and the part of the item that
 * is read or written. SetFeatures belongs before LoadAlert, because it can remove the entry that
 * LoadAlert selects. A test run stores the controls into an item of its own and posts that to
 * FDevice.
 */
#include "GUI.Alerts.Add.h"

#include "Common.Webhook.h"
#include "GUI.TreeData.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// How the editor presents one condition: the caption of the value box, its inclusive limits, and
// whether a number of tests applies. A new alert type needs a row at its own ordinal, or
// UpdateRanges picks the wrong limits.
struct TConditionRange {
  const char *Label;
  int Min;
  int Max;
  bool HasCount;
};

// By cmbParam index, which is the alert type's ordinal.
constexpr TConditionRange ConditionRanges[AlertTypeCount] = {
    {"Mbit", 1, 10000, true},     {"Mbit", 1, 10000, true},        {"Milliseconds", 5, 1000, true},
    {"Seconds", 10, 3600, false}, {"Milliseconds", 5, 5000, true},
};

// Applies to the arrows, not to typing: from 1 they go to 11 and 21, while 15 can still be typed.
constexpr int ValueStep = 10;

// Makes a spin box that can hold nothing but 0 until UpdateRanges gives it real limits, so
// UpdateRanges has to run before a value is set.
QSpinBox *NewSpin(QWidget *Parent, const char *Name) {
  auto *Spin = new QSpinBox(Parent);
  Spin->setObjectName(QString::fromLatin1(Name));
  Spin->setRange(0, 0);
  // A typed number below the minimum becomes the minimum when editing ends, instead of going back
  // to the previous value: 5 in a box of 10 to 3600 turns into 10.
  Spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  Spin->setAlignment(Qt::AlignRight);
  Spin->setMinimumWidth(90);
  return Spin;
}

const char *Plural(int Count) {
  return Count >= 2 ? "s" : "";
}

} // namespace

// The bracketed time is the count multiplied by the test interval: 4 ping tests at 60 seconds give
// "(240s)", 4 speed tests at 30 minutes give "(120m)". Latency under load goes by the speed
// interval, because its count is multiplied by SpeedInterval too. Downtime ignores Count and both
// intervals. The casts to unsigned match the %u in the formats.
std::string AlertInfoText(TAlertType Type, int Value, int Count, int SpeedInterval,
                          int PingInterval) {
  const unsigned V = static_cast<unsigned>(Value);
  switch (Type) {
  case atUpload:
    return Format("Upload speed drops below %u Mbit in %d test%s (%um)", V, Count, Plural(Count),
                  static_cast<unsigned>(Count * SpeedInterval));
  case atDownload:
    return Format("Download speed drops below %u Mbit in %d test%s (%um)", V, Count, Plural(Count),
                  static_cast<unsigned>(Count * SpeedInterval));
  case atPingTime:
    return Format("Ping time is above %u ms in %d test%s (%us)", V, Count, Plural(Count),
                  static_cast<unsigned>(Count * PingInterval));
  case atDowntime:
    return Format("Downtime is more than %u seconds", V);
  case atLoadedLatency:
    return Format("Latency under load is above %u ms in %d test%s (%um)", V, Count, Plural(Count),
                  static_cast<unsigned>(Count * SpeedInterval));
  }
  // Reached just for a value outside the enumeration, as each case returns. With asserts compiled
  // out the caller gets an empty sentence.
  assert(false && "GUI.Alerts.Add: unknown alert type");
  return std::string();
}

TfmAddAlert::TfmAddAlert(TNodeDevice *Device, QWidget *Owner)
    : TfmBaseDialogInput(Owner), FDevice(Device) {
  setObjectName(QStringLiteral("fmAddAlert"));
  setWindowTitle(QStringLiteral("Add/Edit Alert"));

  gbCondition = new QGroupBox(QStringLiteral("Condition"), ClientArea());
  gbCondition->setObjectName(QStringLiteral("gbCondition"));
  cmbParam = new QComboBox(gbCondition);
  cmbParam->setObjectName(QStringLiteral("cmbParam"));
  // Entries go in by ordinal, so that an entry's index can be cast straight to TAlertType. Sorting
  // them or inserting one in the middle would break UpdateRanges, LoadAlert and StoreAlert.
  for (int Type = 0; Type < JsonAlertTypeCount; ++Type)
    cmbParam->addItem(QString::fromUtf8(AlertTypeName(static_cast<TAlertType>(Type))));
  cmbParam->setCurrentIndex(0);
  cmbParam->setMinimumWidth(150);
  udValue = NewSpin(gbCondition, "udValue");
  lbValue = new QLabel(gbCondition);
  lbValue->setObjectName(QStringLiteral("lbValue"));
  lbValue->setBuddy(udValue);
  udCount = NewSpin(gbCondition, "udCount");
  lbCount = new QLabel(QStringLiteral("Number of tests"), gbCondition);
  lbCount->setObjectName(QStringLiteral("lbCount"));
  lbCount->setBuddy(udCount);
  lbInfo = new QLabel(gbCondition);
  lbInfo->setObjectName(QStringLiteral("lbInfo"));
  QFont Bold = lbInfo->font();
  Bold.setBold(true);
  lbInfo->setFont(Bold);
  // Room for the longest sentence, so the dialog keeps its size as it changes.
  lbInfo->setMinimumWidth(QFontMetrics(Bold).horizontalAdvance(
      QString::fromStdString(AlertInfoText(atDownload, 10000, 100, 120, 60)) +
      QStringLiteral("  ")));
  auto *Condition = new QGridLayout(gbCondition);
  Condition->setHorizontalSpacing(10);
  Condition->setVerticalSpacing(2);
  Condition->addWidget(cmbParam, 1, 0);
  Condition->addWidget(lbValue, 0, 1);
  Condition->addWidget(udValue, 1, 1);
  Condition->addWidget(lbCount, 0, 2);
  Condition->addWidget(udCount, 1, 2);
  Condition->setColumnStretch(3, 1);
  Condition->setRowMinimumHeight(2, 10);
  Condition->addWidget(lbInfo, 3, 0, 1, 4);

  gbActions = new QGroupBox(QStringLiteral("Actions"), ClientArea());
  gbActions->setObjectName(QStringLiteral("gbActions"));
  cbSendMail = new QCheckBox(QStringLiteral("Send e-mail:"), gbActions);
  cbSendMail->setObjectName(QStringLiteral("cbSendMail"));
  edTarget = new QLineEdit(gbActions);
  edTarget->setObjectName(QStringLiteral("edTarget"));
  edTarget->setPlaceholderText(QStringLiteral("admin@example.com"));
  cbExecute = new QCheckBox(QStringLiteral("Execute program or script:"), gbActions);
  cbExecute->setObjectName(QStringLiteral("cbExecute"));
  edFileName = new QLineEdit(gbActions);
  edFileName->setObjectName(QStringLiteral("edFileName"));
  edFileName->setPlaceholderText(QStringLiteral("/usr/local/bin/alert.sh"));
  cbWebhook = new QCheckBox(QStringLiteral("Post to web address:"), gbActions);
  cbWebhook->setObjectName(QStringLiteral("cbWebhook"));
  edUrl = new QLineEdit(gbActions);
  edUrl->setObjectName(QStringLiteral("edUrl"));
  edUrl->setPlaceholderText(QStringLiteral("https://ntfy.sh"));
  lbTemplate = new QLabel(QStringLiteral("Body:"), gbActions);
  cmbTemplate = new QComboBox(gbActions);
  cmbTemplate->setObjectName(QStringLiteral("cmbTemplate"));
  // Entries follow the order of WebhookPresets, which lets SelectedTemplate use the combo index as
  // an index into that list.
  for (const TWebhookPreset &Preset : WebhookPresets())
    cmbTemplate->addItem(QString::fromUtf8(Preset.Name));
  lbTemplate->setBuddy(cmbTemplate);
  cbRecovery = new QCheckBox(QStringLiteral("Also notify when back to normal"), gbActions);
  cbRecovery->setObjectName(QStringLiteral("cbRecovery"));
  acTest = new QAction(QStringLiteral("Test"), this);
  acTest->setObjectName(QStringLiteral("acTest"));
  btTest = new QPushButton(acTest->text(), gbActions);
  btTest->setObjectName(QStringLiteral("btTest"));
  // Push buttons in a dialog are auto-default otherwise, and Enter could then start a test instead
  // of confirming the dialog.
  btTest->setAutoDefault(false);
  btTest->setMinimumSize(75, 25);
  connect(btTest, &QPushButton::clicked, acTest, &QAction::trigger);
  // A QPushButton does not follow an action by itself, so the enabled state that acTestUpdate sets
  // on acTest is copied to the button here.
  connect(acTest, &QAction::changed, btTest, [this] { btTest->setEnabled(acTest->isEnabled()); });
  connect(acTest, &QAction::triggered, this, &TfmAddAlert::acTestExecute);
  auto *Actions = new QGridLayout(gbActions);
  Actions->setHorizontalSpacing(10);
  Actions->setVerticalSpacing(2);
  Actions->addWidget(cbSendMail, 0, 0);
  Actions->addWidget(edTarget, 1, 0);
  Actions->setRowMinimumHeight(2, 8);
  Actions->addWidget(cbExecute, 3, 0);
  Actions->addWidget(edFileName, 4, 0);
  // Margins rather than fixed row heights: hidden, these rows take no room at all.
  cbWebhook->setContentsMargins(0, 8, 0, 0);
  cbRecovery->setContentsMargins(0, 8, 0, 0);
  Actions->addWidget(cbWebhook, 6, 0);
  Actions->addWidget(edUrl, 7, 0);
  auto *Template = new QHBoxLayout();
  Template->addWidget(lbTemplate);
  Template->addWidget(cmbTemplate, 1);
  Actions->addLayout(Template, 8, 0);
  Actions->addWidget(cbRecovery, 10, 0);
  Actions->addWidget(btTest, 4, 1);

  auto *Client = new QVBoxLayout(ClientArea());
  Client->setContentsMargins(0, 0, 0, 0);
  Client->setSpacing(10);
  Client->addWidget(gbCondition);
  Client->addWidget(gbActions);
  Client->addSpacing(6);

  // Ranges come first, because setting them can clip the value that the sentence then quotes.
  connect(cmbParam, &QComboBox::currentIndexChanged, this, [this] {
    UpdateRanges();
    UpdateInfo();
  });
  connect(udValue, &QSpinBox::valueChanged, this, &TfmAddAlert::UpdateInfo);
  connect(udCount, &QSpinBox::valueChanged, this, &TfmAddAlert::UpdateInfo);
  for (QCheckBox *Box : {cbSendMail, cbExecute, cbWebhook})
    connect(Box, &QCheckBox::toggled, this, [this] {
      UpdateActionEdits();
      acTestUpdate();
    });
  for (QLineEdit *Edit : {edTarget, edFileName, edUrl})
    connect(Edit, &QLineEdit::textChanged, this, &TfmAddAlert::acTestUpdate);

  // Starts with the optional choices hidden. The update calls that follow set the first state by
  // hand, as no user change has fired the signals yet; UpdateRanges lifts the value and the count
  // from 0 to 1 for the first condition.
  SetFeatures({});
  UpdateRanges();
  UpdateInfo();
  UpdateActionEdits();
  acTestUpdate();
  cmbParam->setFocus();
}

// Can be called again with other features: the combo entry is added or removed just when its
// presence has to change. Hiding a control does not reset it, so a web address or recovery flag
// that LoadAlert put in is still written by StoreAlert.
void TfmAddAlert::SetFeatures(const TAlertFeatures &Features) {
  FFeatures = Features;
  // The entry sits at its own ordinal, 4, so it is there once the combo has five entries.
  const bool HasLoaded = cmbParam->count() > atLoadedLatency;
  if (Features.LoadedLatency && !HasLoaded)
    cmbParam->addItem(QString::fromUtf8(AlertTypeName(atLoadedLatency)));
  else if (!Features.LoadedLatency && HasLoaded)
    cmbParam->removeItem(atLoadedLatency);
  for (QWidget *Widget :
       std::initializer_list<QWidget *>{cbWebhook, edUrl, lbTemplate, cmbTemplate})
    Widget->setVisible(Features.Webhook);
  cbRecovery->setVisible(Features.Recovery);
}

// An index past the presets is the "Custom" entry, and its text lives in FCustomTemplate, not in
// the combo. No selection, index -1, ends there as well.
std::string TfmAddAlert::SelectedTemplate() const {
  const int Index = cmbTemplate->currentIndex();
  if (Index >= 0 && Index < static_cast<int>(WebhookPresets().size()))
    return WebhookPresets()[static_cast<size_t>(Index)].Template;
  return FCustomTemplate;
}

// Matches by the template's text, not by its name. A text equal to no preset is kept in
// FCustomTemplate and selected as "Custom", so that saving the alert returns it unchanged.
void TfmAddAlert::SelectTemplate(const std::string &Template) {
  const auto &Presets = WebhookPresets();
  for (size_t I = 0; I < Presets.size(); ++I)
    if (Template == Presets[I].Template) {
      cmbTemplate->setCurrentIndex(static_cast<int>(I));
      return;
    }
  // A template written by hand (through vtrctl or the agent's list) stays as it is.
  FCustomTemplate = Template;
  // Adds "Custom" just once. If a second alert with its own template is loaded, the existing entry
  // is reused and stands for the new text.
  if (cmbTemplate->count() == static_cast<int>(Presets.size()))
    cmbTemplate->addItem(QStringLiteral("Custom"));
  cmbTemplate->setCurrentIndex(cmbTemplate->count() - 1);
}

// Values outside a condition's limits are clipped by the spin boxes: an upload threshold of 20000
// loads as 10000, and StoreAlert would then write 10000.
void TfmAddAlert::LoadAlert(const TAlertItem &Item) {
  const TAlertType Type = Item.AlertType();
  assert(Type >= atUpload && Type <= atLoadedLatency && "GUI.Alerts.Add: unknown alert type");
  // The alert may use a condition the features do not offer. Its entry is added anyway, since
  // selecting a missing index would leave the combo without a selection and UpdateRanges without a
  // row. The other two features stay as they were.
  if (Type == atLoadedLatency && !FFeatures.LoadedLatency)
    SetFeatures({true, FFeatures.Recovery, FFeatures.Webhook});
  {
    // The ranges must be those of the type before the values go in, or the
    // spin boxes would clip them to the previous condition's range.
    const QSignalBlocker Block(cmbParam);
    cmbParam->setCurrentIndex(Type);
  }
  // Called by hand because the blocked signal would normally have done it.
  UpdateRanges();
  switch (Type) {
  case atUpload:
    udValue->setValue(Item.Upload().Speed());
    udCount->setValue(Item.Upload().Count());
    break;
  case atDownload:
    udValue->setValue(Item.Download().Speed());
    udCount->setValue(Item.Download().Count());
    break;
  case atPingTime:
    udValue->setValue(Item.PingTime().PingTime());
    udCount->setValue(Item.PingTime().Count());
    break;
  case atDowntime:
    // No count is loaded here; udCount is hidden for downtime and keeps whatever it held.
    udValue->setValue(Item.Downtime().Downtime());
    break;
  case atLoadedLatency:
    udValue->setValue(Item.LoadedLatency().PingTime());
    udCount->setValue(Item.LoadedLatency().Count());
    break;
  }
  cbSendMail->setChecked(Item.SendMail().Enabled());
  edTarget->setText(QString::fromStdString(Item.SendMail().Target()));
  cbExecute->setChecked(Item.Execute().Enabled());
  edFileName->setText(QString::fromStdString(Item.Execute().FileName()));
  cbWebhook->setChecked(Item.Webhook().Enabled());
  edUrl->setText(QString::fromStdString(Item.Webhook().Url()));
  SelectTemplate(Item.Webhook().Template());
  cbRecovery->setChecked(Item.Recovery());
  // The setters above signal just on a real change. If the new alert has the same numbers as the
  // controls had, nothing else would refresh the sentence for the new type.
  UpdateInfo();
  UpdateActionEdits();
  acTestUpdate();
}

// Writes the type first and then just the part that belongs to it. The actions are stored even
// when their boxes are unchecked, so a target or file name survives being switched off.
void TfmAddAlert::StoreAlert(TAlertItem &Item) const {
  const auto Type = static_cast<TAlertType>(cmbParam->currentIndex());
  Item.SetAlertType(Type);
  const int Value = udValue->value();
  const int Count = udCount->value();
  switch (Type) {
  case atUpload:
    Item.Upload().SetSpeed(Value);
    Item.Upload().SetCount(Count);
    break;
  case atDownload:
    Item.Download().SetSpeed(Value);
    Item.Download().SetCount(Count);
    break;
  case atPingTime:
    Item.PingTime().SetPingTime(Value);
    Item.PingTime().SetCount(Count);
    break;
  case atDowntime:
    Item.Downtime().SetDowntime(Value);
    break;
  case atLoadedLatency:
    Item.LoadedLatency().SetPingTime(Value);
    Item.LoadedLatency().SetCount(Count);
    break;
  }
  Item.SendMail().SetEnabled(cbSendMail->isChecked());
  Item.SendMail().SetTarget(edTarget->text().toStdString());
  Item.Execute().SetEnabled(cbExecute->isChecked());
  Item.Execute().SetFileName(edFileName->text().toStdString());
  Item.Webhook().SetEnabled(cbWebhook->isChecked());
  // Trimmed as in acTestUpdate, so the address that enabled the test is the one stored. The mail
  // target and the file name are stored as typed.
  Item.Webhook().SetUrl(edUrl->text().trimmed().toStdString());
  Item.Webhook().SetTemplate(SelectedTemplate());
  Item.SetRecovery(cbRecovery->isChecked());
}

// Needs a selected condition, as the index goes straight into ConditionRanges.
void TfmAddAlert::UpdateRanges() {
  const int Index = cmbParam->currentIndex();
  assert(Index >= 0 && Index < AlertTypeCount && "GUI.Alerts.Add: no condition selected");
  const TConditionRange &Range = ConditionRanges[Index];
  lbValue->setText(QString::fromLatin1(Range.Label));
  // A value outside the new limits is moved to the nearest one: 3600 seconds of downtime becomes
  // 1000 when the condition changes to ping time. Values inside are kept, even though the unit
  // differs.
  udValue->setRange(Range.Min, Range.Max);
  udValue->setSingleStep(ValueStep);
  udCount->setRange(1, 100);
  lbCount->setVisible(Range.HasCount);
  udCount->setVisible(Range.HasCount);
}

// Reads the intervals from the device's settings on each call, so FDevice must be valid from
// construction on.
void TfmAddAlert::UpdateInfo() {
  const auto Type = static_cast<TAlertType>(cmbParam->currentIndex());
  const TDeviceSettings &Settings = FDevice->Settings();
  lbInfo->setText(
      QString::fromStdString(AlertInfoText(Type, udValue->value(), udCount->value(),
                                           Settings.SpeedInterval(), Settings.PingInterval())));
}

// Works on the enabled state alone. The texts stay, so checking a box again brings back what was
// typed.
void TfmAddAlert::UpdateActionEdits() {
  edTarget->setEnabled(cbSendMail->isChecked());
  edFileName->setEnabled(cbExecute->isChecked());
  edUrl->setEnabled(cbWebhook->isChecked());
  cmbTemplate->setEnabled(cbWebhook->isChecked());
}

void TfmAddAlert::acTestUpdate() {
  const QString Url = edUrl->text().trimmed();
  acTest->setEnabled((cbSendMail->isChecked() && edTarget->text().contains(QChar('@'))) ||
                     (cbExecute->isChecked() && !edFileName->text().isEmpty()) ||
                     (cbWebhook->isChecked() && (Url.startsWith(QStringLiteral("http://")) ||
                                                 Url.startsWith(QStringLiteral("https://")))));
}

void TfmAddAlert::showEvent(QShowEvent *Event) {
  UpdateActionEdits();
  acTestUpdate();
  TfmBaseDialogInput::showEvent(Event);
}

// Answers arrive through the two handlers: the first reads the agent's verdict, the second reports
// a command that got no such answer, using the device's own text.
void TfmAddAlert::acTestExecute() {
  // A separate item filled from the controls, so the test covers edits not yet confirmed and
  // leaves the list's alert alone.
  TAlertItem Item;
  StoreAlert(Item);
  // The device is the alert list's own connection: a test that failed must not keep
  // every later one from being sent.
  if (FDevice->State() == dsNotConnected)
    FDevice->SetState(dsReady);
  // The handlers may run after this dialog has closed; they touch nothing of it.
  FDevice->PostCommand(
      XmlTestAlert, {"json"}, TCommandTag(),
      [](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
        // An answer can arrive and still report a failed action, in which case the agent's message
        // is shown.
        if (Reader.ReadBoolean("success"))
          TDialogMessage::Success("Test successful");
        else
          TDialogMessage::Error(Reader.ReadString("message"));
      },
      {ManagedItemToJson(Item)},
      [](TNodeDevice *Device) {
        TDialogMessage::Error("Test failed.\r\n\r\n" + Device->ToString());
      });
}
