#pragma once

// The editor of one alert: its condition (upload, download, ping time or
// downtime with a threshold and, but for downtime, a number of tests), the
// sentence that describes it, its two actions, and a test run of the actions on
// the agent.

#include "Common.Alerts.h"
#include "GUI.Base.Input.Dialog.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TNodeDevice;

class TfmAddAlert : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // Device runs the test and gives the intervals of the sentence; it must
  // outlive the dialog (the list dialog's private device).
  TfmAddAlert(TNodeDevice *Device, QWidget *Owner = nullptr);

  // What the agent's alerts can do beyond the first release; the choices it lacks
  // are hidden (all of them by default).
  void SetFeatures(const TAlertFeatures &Features);

  // Item → controls.
  void LoadAlert(const TAlertItem &Item);
  // Controls → Item; the condition parts of the other types keep their values.
  void StoreAlert(TAlertItem &Item) const;
  // Label, range and step of the value and whether the count shows, by condition.
  void UpdateRanges();
  // The sentence of lbInfo.
  void UpdateInfo();
  // edTarget, edFileName, edUrl and cmbTemplate enabled by their check boxes.
  void UpdateActionEdits();
  // Enabling rule of acTest.
  void acTestUpdate();
  // Posts XmlTestAlert with the dialog's alert to the device; the answer shows
  // "Test successful" or the agent's message.
  void acTestExecute();

  QGroupBox *gbCondition;
  QComboBox *cmbParam;
  QLabel *lbValue;
  QSpinBox *udValue; // edit and spin buttons in one control
  QLabel *lbCount;
  QSpinBox *udCount;
  QLabel *lbInfo;
  QGroupBox *gbActions;
  QCheckBox *cbSendMail;
  QLineEdit *edTarget;
  QCheckBox *cbExecute;
  QLineEdit *edFileName;
  QCheckBox *cbWebhook;
  QLineEdit *edUrl;
  QLabel *lbTemplate;
  QComboBox *cmbTemplate; // WebhookPresets, then "Custom" when a loaded alert has its own
  QCheckBox *cbRecovery;
  QPushButton *btTest;
  QAction *acTest;

protected:
  void showEvent(QShowEvent *Event) override;

private:
  // The template text of the cmbTemplate entry.
  std::string SelectedTemplate() const;
  void SelectTemplate(const std::string &Template);

  TNodeDevice *FDevice;
  TAlertFeatures FFeatures;
  std::string FCustomTemplate;
};

// The sentence of the editor for an alert of Type with the value and count:
// "Upload speed drops below 10 Mbit in 3 tests (15m)". SpeedInterval is in
// minutes, PingInterval in seconds.
std::string AlertInfoText(TAlertType Type, int Value, int Count, int SpeedInterval,
                          int PingInterval);
