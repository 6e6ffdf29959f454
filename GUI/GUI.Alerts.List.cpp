#include "GUI.Alerts.List.h"

#include "Common.Alerts.h"
#include "GUI.Alerts.Add.h"
#include "GUI.TreeData.h"

TfmAlertList::TfmAlertList(TNodeDevice *Device, QWidget *Owner) : TfmManagedList(Device, Owner) {
  setObjectName(QStringLiteral("fmAlertList"));
  setWindowTitle(QStringLiteral("Alerts"));
  FModel->SetHeader(QStringLiteral("Description"));
}

TManagedItemClass TfmAlertList::GetItemClass() const {
  return [] { return std::make_unique<TAlertItem>(); };
}

bool TfmAlertList::EditItem(TManagedItem &Item) {
  auto &Alert = dynamic_cast<TAlertItem &>(Item);
  TfmAddAlert Editor(PrivateDevice(), this);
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
  Dialog.List().SetAsJson(Json);
  if (Dialog.exec() != QDialog::Accepted)
    return false;
  const bool Later = Features.LoadedLatency || Features.Recovery || Features.Webhook;
  Json = Later ? AlertListToJsonWithAllKeys(Dialog.List()) : Dialog.List().AsJson();
  return true;
}

void CheckAlertList(const std::string &Json) {
  TManagedList List([] { return std::make_unique<TAlertItem>(); });
  List.SetAsJson(Json);
}

void PostAlertList(TNodeDevice *Device, const std::string &Json) {
  Device->PostCommand(XmlSetAlerts, {"json"}, TCommandTag(), nullptr, {Json});
}
