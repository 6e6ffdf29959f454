/*
 * Shows an agent's alerts as an editable list and carries the list as JSON text between caller and
 * dialog. ExecuteAlertList loads the text, runs the dialog and hands back new text on OK; adding
 * the items' last firing times is a separate request, posted on first showing. That answer fills
 * FHistory, which the second column looks up by GUID whenever a cell is drawn.
 */
#include "GUI.Alerts.List.h"

#include "Common.Alerts.h"
#include "GUI.Alerts.Add.h"
#include "GUI.TreeData.h"

#include <QHeaderView>
#include <QTreeView>

namespace {

const QString NoneKnown = QStringLiteral("\u2014");

} // namespace

TAlertHistory TAlertHistory::FromAnswer(TCommandReader &Reader) {
  TAlertHistory History;
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode("alerts");
  const int Count = Reader.ChildCount();
  for (int K = 0; K < Count; ++K) {
    // Scoped to one pass, because SelectChild(K) counts from the list node and has to start there
    // for each item.
    TXMLPushGuard Item(Reader);
    Reader.SelectChild(K);
    // If a GUID occurs twice, the later entry wins.
    History.FFired[Reader.ReadString("guid")] = Reader.ReadDateTime("time");
  }
  return History;
}

// The key is the GUID text as the agent sent it, so a match depends on ToString giving the same
// form.
QString TAlertHistory::LastFiredText(const TGuid &Guid) const {
  auto It = FFired.find(Guid.ToString());
  return It == FFired.end() ? NoneKnown : QString::fromStdString(FormatDateTimeText(It->second));
}

TfmAlertList::TfmAlertList(TNodeDevice *Device, QWidget *Owner) : TfmManagedList(Device, Owner) {
  setObjectName(QStringLiteral("fmAlertList"));
  setWindowTitle(QStringLiteral("Alerts"));
  FModel->SetHeader(QStringLiteral("Description"));
  FModel->AddColumn(QStringLiteral("Last fired"), [this](const TManagedItem &Item) {
    return FHistory.LastFiredText(dynamic_cast<const TAlertItem &>(Item).Guid());
  });
  // The description takes the width; the time is as wide as its text.
  QHeaderView *Header = lvManagedList->header();
  Header->setStretchLastSection(false);
  Header->setSectionResizeMode(0, QHeaderView::Stretch);
  Header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
}

TfmAlertList::~TfmAlertList() {
  // The "Last fired" column reads FHistory, which goes before the view.
  FModel->SetList(nullptr);
}

// The column computes its text from FHistory on demand, so new history shows after a redraw.
void TfmAlertList::SetHistory(TAlertHistory History) {
  FHistory = std::move(History);
  FModel->RedrawAll();
}

void TfmAlertList::showEvent(QShowEvent *Event) {
  TfmManagedList::showEvent(Event);
  TNodeDevice *Device = PrivateDevice();
  if (FHistoryAsked || !Device || !Device->Supports(XmlGetAlertHistory))
    return;
  // Set before posting, so hiding and showing the dialog again sends no second request.
  FHistoryAsked = true;
  // Runs on this thread; the dialog owns the device, whose handlers end with it.
  Device->PostCommand(XmlGetAlertHistory, {}, TCommandTag(),
                      [this](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
                        SetHistory(TAlertHistory::FromAnswer(Reader));
                      },
                      {});
}

TManagedItemClass TfmAlertList::GetItemClass() const {
  return [] { return std::make_unique<TAlertItem>(); };
}

// The item changes just after OK; Cancel discards the editor with its controls.
bool TfmAlertList::EditItem(TManagedItem &Item) {
  auto &Alert = dynamic_cast<TAlertItem &>(Item);
  TfmAddAlert Editor(PrivateDevice(), this);
  // Must precede LoadAlert, which may add a condition beyond these features that a later call
  // would remove again.
  Editor.SetFeatures(FFeatures);
  Editor.LoadAlert(Alert);
  if (Editor.exec() != QDialog::Accepted)
    return false;
  Editor.StoreAlert(Alert);
  return true;
}

QString TfmAlertList::ItemText(const TManagedItem &Item) const {
  return QString::fromStdString(dynamic_cast<const TAlertItem &>(Item).ToString());
}

bool ExecuteAlertList(QWidget *Owner, TNodeDevice *Device, std::string &Json,
                      const TAlertFeatures &Features) {
  TfmAlertList Dialog(Device, Owner);
  Dialog.SetFeatures(Features);
  // Text that cannot be read raises here, before the dialog is shown.
  Dialog.List().SetAsJson(Json);
  if (Dialog.exec() != QDialog::Accepted)
    return false;
  // One later feature is enough to have all keys written.
  const bool Later = Features.LoadedLatency || Features.Recovery || Features.Webhook;
  Json = Later ? AlertListToJsonWithAllKeys(Dialog.List()) : Dialog.List().AsJson();
  return true;
}

// Parses into a throwaway list; returning without an exception is the whole result.
void CheckAlertList(const std::string &Json) {
  TManagedList List([] { return std::make_unique<TAlertItem>(); });
  List.SetAsJson(Json);
}

void PostAlertList(TNodeDevice *Device, const std::string &Json) {
  Device->PostCommand(XmlSetAlerts, {"json"}, TCommandTag(), nullptr, {Json});
}
